// The agent program's command line and start-up, run as the built binary.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/agent_process.h"
#include "testing/temp_dir.h"
#include "version.h"

namespace plovex {
namespace {

// Tests search for this inside a stream's text, so more usage may follow it.
constexpr char kUsageStart[] = "usage: plovex-print-agent-service ";
constexpr char kServiceUsage[] =
    "plovex-print-agent-service service <install|uninstall|start|stop|restart|status>";

struct CommandLineCase {
  std::vector<std::string> args;
  // 0 for a command line that was answered, 2 for one that was refused; a start that fails on a
  // busy port ends with 1 instead.
  int exit_code;
  std::string out;  // a text standard output must hold ("" = empty)
  std::string err;  // a text standard error must hold ("" = empty)
};

TEST(CommandLineTest, AnswersOrRefusesWithoutServing) {
  // The closing newline pins the end of the version: with kVersion "1.2", an output of "1.2.3"
  // would not match.
  const std::string version_line = std::string("plovex-print-agent-service ") + kVersion + "\n";
  const CommandLineCase cases[] = {
      {{"--help"}, 0, kUsageStart, ""},
      {{"-h"}, 0, kServiceUsage, ""},
      {{"--version"}, 0, version_line, ""},
      {{"service", "--help"}, 0, kServiceUsage, ""},
      {{"--bogus"}, 2, "", R"(plovex-print-agent-service: unknown option "--bogus")"},
      {{"-x"}, 2, "", R"(unknown option "-x")"},
      {{"serve"}, 2, "", R"(unknown command "serve")"},
      {{""}, 2, "", R"(unknown command "")"},
      {{"--version", "now"}, 2, "", R"(unexpected argument "now")"},
      {{"--help", "--bogus"}, 2, "", R"(unexpected argument "--bogus")"},
      {{"service"}, 2, "", "missing service action"},
      {{"service", "launch"}, 2, "", R"(unknown service action "launch")"},
      {{"service", "STATUS"}, 2, "", R"(unknown service action "STATUS")"},
      {{"service", "status", "now"}, 2, "", R"(unexpected argument "now")"},
  };
  for (const auto& c : cases) {
    std::string name;
    // Brackets keep an empty argument visible in the trace: {""} gives "[]", {"--version", "now"}
    // gives "[--version][now]".
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    // A fresh home for each case, so a data directory found at the end can only come from this
    // run.
    testing::TempDir home;
    testing::AgentProcess agent(home.path(), {}, c.args);
    ASSERT_TRUE(agent.Start());
    std::optional<int> code = agent.Wait();
    // No exit code means the program is still running. It is killed before the assertion, because
    // a failed ASSERT leaves the test function at once.
    if (!code) agent.Kill();
    ASSERT_TRUE(code.has_value()) << "still running; stderr: " << agent.Stderr();
    EXPECT_EQ(*code, c.exit_code);
    std::string out = agent.Stdout(), err = agent.Stderr();
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
      // A refusal always shows the usage, service actions included.
      EXPECT_EQ(err.find(kUsageStart) != std::string::npos, true) << err;
      EXPECT_NE(err.find(kServiceUsage), std::string::npos) << err;
    }
    // args[0] needs a case with at least one argument, which all cases above have. The version
    // case is exempt because its expected text is the version line alone.
    if (c.exit_code == 0 && c.args[0] != "--version") {
      EXPECT_NE(out.find(kServiceUsage), std::string::npos) << out;
    }
    // Nothing was served: no listening line, no data directory.
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(agent.data_dir()));
  }
}

// Holds a TCP listener on 127.0.0.1:port until destroyed.
class PortHolder {
 public:
  // A free port, or `port` (bound() false when something else holds it: `in_use()`).
  explicit PortHolder(int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
    in_use_ = !bound_ && errno == EADDRINUSE;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { close(fd_); }
  bool bound() const { return bound_; }
  bool in_use() const { return in_use_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  bool in_use_ = false;
  int port_ = 0;
};

TEST(BusyPortTest, EndsWithOneClearLineBeforeSayingListening) {
  // Declared outside the loop so the port stays taken for both runs, including the second run's
  // retry on loopback.
  PortHolder holder;
  ASSERT_TRUE(holder.bound());
  const std::string port = std::to_string(holder.port());
  // A loopback address is tried once; the wildcard address once more on loopback.
  for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    testing::TempDir home;
    testing::AgentProcess agent(home.path(), {{"PLOVEX_AGENT_LISTEN", host + ":" + port}});
    ASSERT_TRUE(agent.Start());
    std::optional<int> code = agent.Wait();
    if (!code) agent.Kill();
    ASSERT_TRUE(code.has_value()) << "still running; stderr: " << agent.Stderr();
    EXPECT_EQ(*code, 1);
    std::string err = agent.Stderr();
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
    EXPECT_EQ(err.find("Pairing code"), std::string::npos) << err;
    // Taking the last line needs some text: on an empty string, size() - 1 would wrap around.
    ASSERT_FALSE(err.empty());
    std::string last = err.substr(0, err.size() - 1);
    // The final newline is already cut, so rfind finds the one before the last line: "a\nb\n"
    // becomes "a\nb", then "b". With a single line rfind gives npos, and npos + 1 is 0, which
    // keeps the whole text.
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_NE(last.find("port " + port +
                        " is in use: is the Print Agent already running (tray app or service)?"),
              std::string::npos)
        << err;
    bool retried = err.find("retrying 127.0.0.1:" + port) != std::string::npos;
    // Comparing for equality checks both directions: the wildcard run must report the retry, and
    // the loopback run must not.
    EXPECT_EQ(retried, host == "0.0.0.0") << err;
  }
}

// An address that cannot be listened on is named with its variable; the agent falls
// back to 127.0.0.1:9419, and the port it then finds in use is that one.
TEST(BusyPortTest, AnInvalidListenAddressIsNamedBeforeTheFallBack) {
  PortHolder holder(9419);  // or something else holds it already
  if (!holder.bound() && !holder.in_use()) GTEST_SKIP() << "cannot hold port 9419";
  testing::TempDir home;
  testing::AgentProcess agent(home.path(), {{"PLOVEX_AGENT_LISTEN", "nonsense"}});
  ASSERT_TRUE(agent.Start());
  std::optional<int> code = agent.Wait();
  if (!code) agent.Kill();
  ASSERT_EQ(code, 1) << agent.Stderr();
  const std::string err = agent.Stderr();
  const size_t named = err.find(
      "PLOVEX_AGENT_LISTEN=\"nonsense\" is not an address to listen on (address nonsense: "
      "missing port in address)\n");
  const size_t retried = err.find("listen nonsense failed (");
  const size_t busy =
      err.find("port 9419 is in use: is the Print Agent already running (tray app or service)?\n");
  ASSERT_NE(named, std::string::npos) << err;
  ASSERT_NE(retried, std::string::npos) << err;
  ASSERT_NE(busy, std::string::npos) << err;
  EXPECT_LT(named, retried);
  EXPECT_LT(retried, busy);
}

}  // namespace
}  // namespace plovex
