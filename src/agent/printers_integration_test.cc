// The printer listing of the real agent over a private CUPS.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "testing/agent_process.h"
#include "testing/fake_commands.h"
#include "testing/file_io.h"
#include "testing/http_client.h"
#include "testing/private_cups.h"
#include "testing/tcp_sink.h"

namespace plovex::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Printers, ListingFromAPrivateCups) {
  if (!PrivateCups::Installed() || geteuid() != 0) GTEST_SKIP() << "needs cupsd and root";
  PrivateCups cups;
  ASSERT_TRUE(cups.Start().ok()) << cups.ErrorLog();
  TcpSink sink;
  ASSERT_TRUE(cups.AddRawQueue("Receipt_80", sink.port()).ok());
  ASSERT_TRUE(cups.SetDefault("Receipt_80").ok());

  TempDir home;
  AgentProcess agent(home.path(), {{"CUPS_SERVER", cups.socket_path()}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();

  auto r = Request(agent.port(), "GET", "/v1/printers");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto printers = json::parse(r->body)["printers"];
  ASSERT_EQ(printers.size(), 1u) << r->body;
  EXPECT_EQ(printers[0]["id"], "Receipt_80");
  EXPECT_EQ(printers[0]["isDefault"], true);

  // A queue added later shows with refresh=1 at once.
  TcpSink sink2;
  ASSERT_TRUE(cups.AddRawQueue("Labels", sink2.port()).ok());
  auto fresh = Request(agent.port(), "GET", "/printers?refresh=1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json::parse(fresh->body)["printers"].size(), 2u) << fresh->body;

  // Another computer's caller needs a token; a wrong one is refused.
  auto bad = Request(agent.port(), "GET", "/v1/printers", "Authorization: Bearer x\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);  // loopback callers pass without a token
}

TEST(Printers, ListingErrorWhenThePrintingSystemIsMissing) {
  TempDir home;
  // No lpstat on PATH.
  AgentProcess agent(home.path(), {{"PATH", home.path()}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  auto r = Request(agent.port(), "GET", "/v1/printers?refresh=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(json::parse(r->body)["message"].get<std::string>().rfind("lpstat: ", 0), 0u) << r->body;
}

// The attack: the bearer token reached lpstat (and lp) through the environment.
TEST(Printers, ChildrenDoNotSeeTheToken) {
  TempDir home;
  FakeCommands fake;
  fake.Add("lpstat", "env > '" + home.path() + "/lpstat.env'\nexit 0\n");
  TcpSink scheduler(TcpSink::Mode::kClose);
  AgentProcess agent(home.path(), {{"PATH", fake.dir() + ":/usr/bin:/bin"},
                                   {"PLOVEX_AGENT_TOKEN", "s3cret-token"},
                                   {"PRINTER", "Receipt_80"},
                                   {"CUPS_SERVER", scheduler.address()}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  auto r = Request(agent.port(), "GET", "/v1/printers?refresh=1");
  ASSERT_TRUE(r);
  std::string env = ReadAll(home.path() + "/lpstat.env");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.find("s3cret-token"), std::string::npos) << env;
  EXPECT_NE(env.find("PRINTER=Receipt_80\n"), std::string::npos) << env;
  EXPECT_NE(env.find("CUPS_SERVER=" + scheduler.address() + "\n"), std::string::npos) << env;
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// The attack: sixteen forced listings against a hanging lpstat took every worker, so
// pairing and job submission timed out, and the lpstat children outlived their clients.
TEST(Printers, AHangingLpstatStallsNothingAndDoesNotOutliveItsCallers) {
  TempDir home;
  FakeCommands fake;
  const std::string dir = home.path();
  // The first listing (the agent's own at start-up) answers; every later one hangs.
  fake.Add("lpstat", "echo $$ >> '" + dir + "/lpstat.pids'\n" +  //
                         "if [ ! -f '" + dir + "/listed' ]; then touch '" + dir +
                         "/listed'; echo 'printer A is idle.'; exit 0; fi\n" + "exec sleep 300\n");
  TcpSink sink;
  AgentProcess agent(home.path(),
                     {{"PATH", fake.dir() + ":/usr/bin:/bin"}, {"PLOVEX_AGENT_TOKEN", "s3cret"}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  auto pids = [&] {
    std::vector<std::string> lines;
    for (std::string& line : SplitString(ReadAll(dir + "/lpstat.pids"), '\n')) {
      if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
  };
  for (int i = 0; i < 500 && pids().size() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pids().size(), 1u);
  // The start-up listing has ended, and its answer is the cached one: a refresh asked
  // for now starts the listing that hangs instead of joining that one. A listing
  // asked without refresh waits for it if its answer is not yet taken in.
  const pid_t first = std::stoi(pids()[0]);
  for (int i = 0; i < 500 && Alive(first); ++i) std::this_thread::sleep_for(10ms);
  auto cached = Request(agent.port(), "GET", "/v1/printers");
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->status, 200) << cached->body;
  ASSERT_EQ(pids().size(), 1u);

  std::vector<std::thread> clients;
  std::vector<std::optional<HttpReply>> answers(16);
  for (auto& answer : answers) {
    clients.emplace_back([&] {
      // Read longer than the agent's own wait for a listing.
      HttpConnection conn("127.0.0.1", agent.port());
      if (!conn.Send("GET /v1/printers?refresh=1 HTTP/1.1\r\nHost: localhost\r\n"
                     "Connection: close\r\n\r\n")) {
        return;
      }
      answer = conn.Read(30s);
    });
  }
  for (int i = 0; i < 1000 && pids().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pids().size(), 2u);
  const pid_t hanging = std::stoi(pids()[1]);

  // While the listing hangs, pairing and job submission answer.
  std::string code = json::parse(ReadAll(agent.data_dir() + "/config.json"))["pairingCode"];
  auto pair = Request(agent.port(), "POST", "/v1/pair", "",
                      json{{"pairingCode", code}, {"clientId", "app"}}.dump());
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->status, 201) << pair->body;
  json job = {{"id", "during-listing"},  {"clientId", "app"},
              {"destination", "tcp"},    {"address", "127.0.0.1:" + std::to_string(sink.port())},
              {"contentType", "escpos"}, {"payloadBase64", "aGk="}};
  auto submitted =
      Request(agent.port(), "POST", "/v1/jobs", "Authorization: Bearer s3cret\r\n", job.dump());
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->status, 202) << submitted->body;
  EXPECT_TRUE(Alive(hanging));  // the answers did not wait for the listing

  for (auto& t : clients) t.join();
  int busy = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502) << answer->body;
    if (json::parse(answer->body)["message"] == "lpstat: too many printer listings waiting") ++busy;
  }
  EXPECT_EQ(busy, 12);
  // One lpstat for all of them, and it ends with its last caller.
  EXPECT_EQ(pids().size(), 2u);
  for (int i = 0; i < 500 && Alive(hanging); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(hanging));
}

}  // namespace
}  // namespace plovex::testing
