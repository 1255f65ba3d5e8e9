// Runs the real agent binary and talks to it over loopback.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/json.h"
#include "testing/agent_process.h"
#include "testing/file_io.h"
#include "testing/foreign_listener.h"
#include "testing/http_client.h"
#include "testing/peer_namespace.h"
#include "version.h"

namespace plovex::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing to AgentTest; the tests take home_ and StartAgent from it, and a directory seeded
// under home_ is the one the agent then uses.
class Spine : public AgentTest {};

TEST_F(Spine, PreflightAndOriginPolicy) {
  auto agent = StartAgent();
  struct Case {
    std::string method, path, origin;
    int status;
    std::string body;
  } cases[] = {
      {"OPTIONS", "/v1/jobs", "http://localhost:5173", 204, ""},
      {"OPTIONS", "/v1/jobs", "https://evil.example", 403,
       "{\"message\":\"origin not allowed\"}\n"},
      // Health and pairing are open to every origin (their routes say so).
      {"OPTIONS", "/v1/pair", "https://evil.example", 204, ""},
      {"OPTIONS", "/health", "null", 204, ""},
      {"OPTIONS", "/v1/health/", "https://evil.example", 403,
       "{\"message\":\"origin not allowed\"}\n"},
      // The agent's own page, and no other page of this computer.
      {"OPTIONS", "/no/route", "http://127.0.0.1:" + std::to_string(agent->port()), 204, ""},
      {"OPTIONS", "/v1/printers", "http://127.0.0.1:3000", 403,
       "{\"message\":\"origin not allowed\"}\n"},
      {"GET", "/v1/jobs/x", "https://evil.example", 403, "{\"message\":\"origin not allowed\"}\n"},
      {"GET", "/nope", "http://localhost:5173", 404, "404 page not found\n"},
      {"GET", "/nope", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    std::string headers = c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n";
    auto r = Request(agent->port(), c.method, c.path, headers);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.origin;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r->Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r->Header("cache-control"), "no-store");
    bool passed = c.status != 403;
    EXPECT_EQ(r->Header("access-control-allow-origin"), passed ? c.origin : "") << c.path;
    EXPECT_EQ(r->Header("vary"), passed && !c.origin.empty() ? "Origin" : "");
    EXPECT_EQ(r->Header("access-control-allow-methods"),
              passed ? "GET, POST, DELETE, OPTIONS" : "");
    EXPECT_EQ(r->Header("access-control-allow-headers"),
              passed ? "Authorization, Content-Type, Last-Event-ID" : "");
    EXPECT_EQ(r->Header("access-control-allow-private-network"), passed ? "true" : "");
  }
  auto redirect = Request(agent->port(), "GET", "/v1//jobs?x=1");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->Header("location"), "/v1/jobs?x=1");
  EXPECT_EQ(redirect->Header("cache-control"), "no-store");
}

TEST_F(Spine, LogLineFormatAndStartupLine) {
  auto agent = StartAgent();
  std::string log = ReadAll(agent->data_dir() + "/agent.log");
  // The closing newline pins the end of the line, so a longer port number that merely starts with
  // the right digits does not match.
  std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Plovex Print Agent " +
                  std::string(kVersion) +
                  " listening on http://127\\.0\\.0\\.1:" + std::to_string(agent->port()) + "\n");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  struct stat st;
  ASSERT_EQ(stat((agent->data_dir() + "/agent.log").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only for the log here, and
  // for its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(agent->data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same lines go to standard error.
  EXPECT_NE(agent->Stderr().find("listening on http://127.0.0.1:"), std::string::npos);
}

TEST_F(Spine, LogRotatesAtStartWhenLargerThanFiveMiB) {
  std::string dir = home_.path() + "/.config/Plovex/PrintAgent";
  std::filesystem::create_directories(dir);
  {
    // 5 * 1024 * 1024 is 5,242,880, so this log is one byte over the limit. Both streams are
    // temporaries that close at the end of their statements, which puts the bytes on disk before
    // the agent starts.
    std::ofstream(dir + "/agent.log") << std::string(5'242'881, 'x');
    std::ofstream(dir + "/agent.log.1") << "old one";
  }
  auto agent = StartAgent();
  // The old agent.log.1 has to move to .2 before agent.log takes its name, or "old one" would be
  // lost. The size bound on the new log shows that it started empty.
  EXPECT_EQ(std::filesystem::file_size(dir + "/agent.log.1"), 5'242'881u);
  EXPECT_EQ(ReadAll(dir + "/agent.log.2"), "old one");
  EXPECT_LT(std::filesystem::file_size(dir + "/agent.log"), 1000u);
}

TEST_F(Spine, FallsBackToLoopbackWhenTheAddressCannotBeBound) {
  int port = FreePort();
  std::string wanted = "192.0.2.1:" + std::to_string(port);
  AgentProcess agent(home_.path(), {{"PLOVEX_AGENT_LISTEN", wanted}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("listen " + wanted + " failed (listen tcp " + wanted +
                                ": bind: cannot assign requested address); retrying 127.0.0.1:" +
                                std::to_string(port)),
            std::string::npos)
      << agent.Stderr();
  // A 404 from the route table shows that the listener made by the second bind serves the full
  // chain on the same port.
  auto r = Request(port, "GET", "/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(Spine, FatalStartsEndWithStatusOne) {
  // Must stay alive through the loop, because it holds the port that the first two cases try to
  // take.
  auto first = StartAgent();
  std::string taken = "127.0.0.1:" + std::to_string(first->port());
  // A port in use ends the agent with one line that names the likely cause.
  const std::string in_use = "port " + std::to_string(first->port()) +
                             " is in use: is the Print Agent already running (tray app or "
                             "service)?";
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{{"PLOVEX_AGENT_LISTEN", taken}}, {}, in_use},
      {{{"PLOVEX_AGENT_LISTEN", "localhost:" + std::to_string(first->port())}}, {}, in_use},
      {{{"HOME", "\x01unset"}}, {}, "$HOME"},
  };
  for (const auto& c : cases) {
    AgentProcess agent(home_.path(), c.env, c.args);
    ASSERT_TRUE(agent.Start());
    // Wait returns an empty optional when the time runs out, which is not equal to 1, so an agent
    // that hangs fails here too.
    EXPECT_EQ(agent.Wait(10s), 1) << c.message;
    EXPECT_NE(agent.Stderr().find(c.message), std::string::npos) << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find("retrying"), std::string::npos);
  }
}

TEST_F(Spine, SurvivesAConnectionFloodAndGarbage) {
  auto agent = StartAgent();
  {
    // Holds all the connections open together until the block ends. Of the 700, every third sends
    // a header it never finishes and every seventh sends 100 zero bytes; where both apply, as for
    // 0 and 21, the zeros land inside the unfinished header. The others stay silent.
    std::vector<std::unique_ptr<HttpConnection>> flood;
    for (int i = 0; i < 700; ++i) {
      flood.push_back(std::make_unique<HttpConnection>("127.0.0.1", agent->port()));
      if (i % 3 == 0) flood.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
      if (i % 7 == 0) flood.back()->Send(std::string(100, '\0'));
    }
    HttpConnection big("127.0.0.1", agent->port());
    // Declares 30,000,000 bytes, above the 25,165,824 body limit, but sends only 1 MiB before the
    // connection is closed.
    big.Send("POST /v1/jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000\r\n\r\n" +
             std::string(1 << 20, 'a'));
  }
  std::optional<HttpReply> r;
  // The server may still be clearing the dropped connections, so a failed request is repeated,
  // with up to 50 pauses of 100 ms, about 5 seconds.
  for (int i = 0; i < 50 && !r; ++i) {
    r = Request(agent->port(), "GET", "/nope");
    if (!r) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(agent->Wait(10ms).has_value());  // still running
}

// A peer that is not loopback, from a network namespace of the test's own.
// True when this computer has the IPv6 loopback address.
bool HasIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The agent answers on [::1] beside 127.0.0.1, so that http://localhost reaches it
// whichever address a browser tries first.
TEST_F(Spine, ListensOnIpv6LoopbackBesideIpv4Loopback) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto agent = StartAgent();
  auto v6 = Request(agent->port(), "GET", "/v1/health", "", "", "::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->status, 200);
  EXPECT_EQ(agent->Stderr().find("failed"), std::string::npos) << agent->Stderr();
}

// Another account's program took the agent's address first: on the LAN address it
// answers LAN devices, on [::1] local apps, in the agent's place. The agent still
// serves 127.0.0.1, and health (hence the tray and the status page) says so instead of
// all being well; it lists no LAN address it does not listen on.
TEST_F(Spine, AnotherUsersProgramOnTheAgentsAddressIsReported) {
  if (geteuid() != 0 || !PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  PeerNamespace lan;
  ASSERT_TRUE(lan.ok());
  const std::string blocked = "Another program is using port ";
  const struct {
    std::string name, held, listen;
    bool ipv6;
  } cases[] = {
      {"LAN address", lan.host_ip(), "0.0.0.0", false},
      {"IPv6 loopback", "::1", "127.0.0.1", true},
      {"IPv6 loopback, wildcard listener", "::1", "0.0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    if (c.ipv6 && !HasIpv6Loopback()) continue;
    ForeignListener other(c.held, port);
    ASSERT_TRUE(other.ok());
    AgentProcess agent(home_.path(),
                       {{"PLOVEX_AGENT_LISTEN", c.listen + ":" + std::to_string(port)}});
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
    const std::string why = blocked + std::to_string(port) + " on this network";
    auto health = Request(port, "GET", "/v1/health");
    ASSERT_TRUE(health);
    const json::Value doc = json::Value::parse(health->body);
    EXPECT_EQ(doc["lanShareBlocked"], why) << health->body;
    EXPECT_TRUE(doc["lanHttpURLs"].is_null()) << health->body;
    EXPECT_EQ(doc["listen"], "127.0.0.1:" + std::to_string(port));
    EXPECT_NE(agent.Stderr().find(why + " (a program of user id 65534 listens on "),
              std::string::npos)
        << agent.Stderr();
    // What the attack does: the other program answers there.
    HttpConnection there(c.held, port);
    ASSERT_TRUE(there.Send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = there.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "not the agent");
    agent.Kill();
  }
}

// A peer that is not loopback, from a network namespace of the test's own.
TEST_F(Spine, LanGuardRefusesOtherComputers) {
  if (!PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  int port = FreePort();
  // Binds every interface, since a loopback listener could not be reached from the peer's
  // namespace and the guard would go untested.
  auto agent = StartAgent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)}});
  std::string out = home_.path() + "/peer.out";
  // HTTP/1.0 makes the server close after its answer, which ends cat; the timeout bounds the run
  // if it does not. The backslashes are doubled so that the shell's printf, not C++, turns them
  // into line ends.
  ASSERT_EQ(peer.Run("timeout 10 bash -c 'exec 3<>/dev/tcp/" + peer.host_ip() + "/" +
                     std::to_string(port) +
                     "; printf \"GET /v1/health HTTP/1.0\\r\\nOrigin: http://x\\r\\n\\r\\n\" >&3; "
                     "cat <&3' > " +
                     out),
            0);
  std::string reply = ReadAll(out);
  EXPECT_NE(reply.find("HTTP/1.1 403"), std::string::npos) << reply;
  // The \xe2\x80 sequences are the UTF-8 bytes of the curly quotes in kLanGuardMessage: the JSON
  // encoder must pass them through unescaped.
  EXPECT_NE(reply.find("{\"message\":\"This Print Agent is only available on this computer. Turn "
                       "on \xe2\x80\x9cShare printers on this network\xe2\x80\x9d in the agent "
                       "window.\"}\n"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("Cache-Control"), std::string::npos);  // outside the chain
  // The request carries an Origin, so a reply from the chain's route step would have CORS headers.
  EXPECT_EQ(reply.find("Access-Control"), std::string::npos);
  auto local = Request(port, "GET", "/nope");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 404);
}

}  // namespace
}  // namespace plovex::testing

namespace plovex::testing {
namespace {

TEST(Managed, TerminationSignalShutsDownAndExitsZero) {
  // INVOCATION_ID without SYSTEMD_EXEC_PID: started by systemd; unset: a terminal.
  struct Case {
    const char* invocation_id;
    int sig;
  } cases[] = {{"0123456789abcdef", SIGTERM}, {"\x01unset", SIGINT}, {"\x01unset", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.invocation_id) + " " + strsignal(c.sig));
    // A fresh home for each case keeps the "stopped" line of an earlier run from satisfying the
    // log check.
    TempDir home;
    AgentProcess agent(home.path(), {{"INVOCATION_ID", c.invocation_id}});
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
    // Sends nothing and stays open, so that shutdown has to close an idle connection instead of
    // waiting for its client.
    HttpConnection idle("127.0.0.1", agent.port());
    agent.Signal(c.sig);
    // Longer than the 10 seconds Shutdown gives the listeners, so a stop that uses up its deadline
    // can still pass.
    EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
    EXPECT_TRUE(idle.WaitClosed(1s));
    EXPECT_NE(ReadAll(agent.data_dir() + "/agent.log").find("Plovex Print Agent stopped"),
              std::string::npos);
  }
}

TEST(ServiceSubcommand, UsageAndUnknownCommands) {
  TempDir home;
  // Both are usage errors (exit status 2) that show the service's own usage.
  struct Case {
    // "Install" with a capital is refused, which shows that actions are matched by exact case.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"service"}, "missing service action\nusage: plovex-print-agent-service "},
      {{"service", "Install"}, "unknown service action \"Install\""},
  };
  for (const auto& c : cases) {
    AgentProcess agent(home.path(), {}, c.args);
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Wait(10s), 2);
    EXPECT_NE(agent.Stderr().find("plovex-print-agent-service service "
                                  "<install|uninstall|start|stop|restart|status>"),
              std::string::npos)
        << agent.Stderr();
    EXPECT_NE(agent.Stderr().find(c.message), std::string::npos) << agent.Stderr();
    EXPECT_FALSE(std::filesystem::exists(agent.data_dir()));  // no data directory, no log
  }
}

}  // namespace
}  // namespace plovex::testing

namespace plovex::testing {
namespace {

TEST(BodyLimit, TwentyFourMiBIsReadAndOneByteMoreIsRefused) {
  TempDir home;
  // The fixed token lets the request through the access check without pairing, so the body is what
  // decides the answer.
  AgentProcess agent(home.path(), {{"PLOVEX_AGENT_TOKEN", "t"}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  // 24 * 1024 * 1024 bytes.
  const size_t limit = 25'165'824;
  std::string json = R"({"id":""})";
  struct Case {
    size_t size;
    std::string message;
  } cases[] = {
      {limit, "id and clientId are required"},  // read whole: the job's own check answers
      {limit + 1, "invalid JSON"},
  };
  for (const auto& c : cases) {
    // Spaces after the object are valid JSON, so only the size differs: 9 bytes of JSON plus
    // 25,165,815 spaces make the limit. One more sets body_too_large, and ReadJsonBody fails
    // before decoding.
    std::string body = json + std::string(c.size - json.size(), ' ');
    auto r = Request(agent.port(), "POST", "/v1/jobs", "Authorization: Bearer t\r\n", body);
    ASSERT_TRUE(r) << c.size;
    EXPECT_EQ(r->status, 400);
    // Both cases answer 400, so the message alone tells a body that was decoded from one that was
    // refused.
    EXPECT_EQ(r->body, "{\"message\":\"" + c.message + "\"}\n") << c.size;
  }
}

}  // namespace
}  // namespace plovex::testing
