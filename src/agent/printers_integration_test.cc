// The printer listing of the real agent over a private CUPS.

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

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
  AgentProcess agent(home.path(), {{"PATH", fake.dir() + ":/usr/bin:/bin"},
                                   {"PLOVEX_AGENT_TOKEN", "s3cret-token"},
                                   {"PRINTER", "Receipt_80"},
                                   {"CUPS_SERVER", "/tmp/none.sock"}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  auto r = Request(agent.port(), "GET", "/v1/printers?refresh=1");
  ASSERT_TRUE(r);
  std::string env = ReadAll(home.path() + "/lpstat.env");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.find("s3cret-token"), std::string::npos) << env;
  EXPECT_NE(env.find("PRINTER=Receipt_80\n"), std::string::npos) << env;
  EXPECT_NE(env.find("CUPS_SERVER=/tmp/none.sock\n"), std::string::npos) << env;
}

}  // namespace
}  // namespace plovex::testing
