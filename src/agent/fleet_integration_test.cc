// The fleet endpoints and the heartbeat loop of the real agent binary against the
// development fleet service.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "dev_fleet/dev_fleet.h"
#include "testing/agent_process.h"
#include "testing/fake_commands.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/scripted_server.h"
#include "testing/stored_jobs.h"

namespace plovex::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken[] = "fleet-it-token";
// The value ends in CRLF because Request takes whole header lines as one string; an empty string
// therefore means a request without a token.
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

// Calls `done` about every 20 ms until it returns true or `limit` has passed. The predicate runs
// many times, so it must be safe to repeat; here the predicates poll counters, files and GET
// routes.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more check after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

class FleetAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A printing system that cannot be asked.
    fake_.Add("lpstat", "exit 3\n");
    // The fake has to be active before a test starts the agent, because the first heartbeat
    // already tries to list printers.
    fake_.Activate();
    auto fleet = devfleet::DevFleet::Start({});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use `cloud_`
    // without a null check.
    ASSERT_TRUE(fleet.ok());
    cloud_ = std::move(*fleet);
  }
  // Each call uses the same home directory, so a second Start() after the first agent has ended is
  // a restart with the stored configuration and jobs. The checks are EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  std::unique_ptr<AgentProcess> Start(bool dev = true) {
    std::map<std::string, std::string> env = {{"PLOVEX_AGENT_TOKEN", kToken}};
    if (dev) env["PLOVEX_AGENT_DEV"] = "1";
    auto agent = std::make_unique<AgentProcess>(home_.path(), env);
    EXPECT_TRUE(agent->Start());
    EXPECT_TRUE(agent->WaitListening()) << agent->Stderr();
    return agent;
  }
  // Sends a request and keeps the answer body for the token check.
  std::optional<HttpReply> Call(AgentProcess& agent, const std::string& method,
                                const std::string& path, const std::string& body = "",
                                bool auth = true) {
    auto r = Request(agent.port(), method, path, auth ? kAuth : "", body);
    // Bodies add up over the whole test, across restarts. A request that bypasses Call() is not
    // covered by the search for the token at the end.
    if (r) answers_ += r->body;
    return r;
  }
  // Reads the file again on each call, so it shows what the agent has written to disk and not what
  // it holds in memory.
  json Config(AgentProcess& agent) {
    return json::parse(ReadAll(agent.data_dir() + "/config.json"));
  }

  WithoutProxies no_proxies_;  // the agent inherits the environment
  FakeCommands fake_;
  // Members are destroyed after the test body's locals, so the directory and the fake commands
  // outlive each agent a test starts.
  TempDir home_;
  std::unique_ptr<devfleet::DevFleet> cloud_;
  std::string answers_;
};

TEST_F(FleetAgent, EnrollHeartbeatRestartRevoke) {
  auto agent = Start();
  std::string agent_id = Config(*agent)["fleet"]["agentId"];
  ASSERT_EQ(agent_id.size(), 32u);

  for (auto [method, path] : {std::pair{"GET", "/v1/fleet/status"},
                              {"POST", "/v1/fleet/enroll"},
                              {"DELETE", "/v1/fleet/enrollment"},
                              {"GET", "/v1/fleet/configuration"}}) {
    auto r = Call(*agent, method, path, "{}", /*auth=*/false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body, "{\"message\":\"unauthorized\"}\n");
  }
  auto status = Call(*agent, "GET", "/v1/fleet/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"enrolled\":false}\n");
  auto config = Call(*agent, "GET", "/v1/fleet/configuration");
  EXPECT_EQ(config->body, "{\"heartbeatIntervalSeconds\":0}\n");

  struct Refusal {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {"{", 400, "invalid JSON"},
      {"[1,2]", 400, "invalid JSON"},
      {R"({"cloudBaseURL":5,"code":"1"})", 400, "invalid JSON"},
      {R"({"cloudBaseURL":"http://127.0.0.1:1"})", 400, "cloudBaseURL and code are required"},
      {R"({"cloudBaseURL":"ftp://x","code":"1"})", 400, "cloud URL scheme must be https or http"},
      {R"({"cloudBaseURL":"http://192.0.2.1","code":"1"})", 400,
       "http cloud URL is only permitted for loopback in development"},
      {json{{"cloudBaseURL", cloud_->url()}, {"code", "not-issued"}}.dump(), 502,
       "enrollment failed"},
  };
  for (const auto& r : refusals) {
    auto a = Call(*agent, "POST", "/v1/fleet/enroll", r.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status) << r.body;
    EXPECT_EQ(json::parse(a->body)["message"], r.message) << r.body;
  }
  EXPECT_NE(agent->Stderr().find("fleet enrollment failed: cloud request failed: 401 Unauthorized"),
            std::string::npos);

  // Enrollment without a display name sends the host name.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  auto enrolled =
      Call(*agent, "POST", "/v1/fleet/enroll",
           json{{"cloudBaseURL", cloud_->url() + "/"}, {"code", cloud_->NewCode()}}.dump());
  ASSERT_TRUE(enrolled);
  ASSERT_EQ(enrolled->status, 201) << enrolled->body;
  EXPECT_EQ(enrolled->body, "{\"enrolled\":true,\"agentId\":\"" + agent_id +
                                "\",\"displayName\":\"" + host + "\",\"cloudBaseURL\":\"" +
                                cloud_->url() + "/\"}\n");
  json fleet = Config(*agent)["fleet"];
  std::string device_token = fleet["deviceToken"];
  EXPECT_EQ(fleet, (json{{"agentId", agent_id},
                         {"displayName", host},
                         {"cloudBaseURL", cloud_->url() + "/"},
                         {"deviceToken", device_token}}));

  // The first heartbeat goes out at once; printers cannot be listed here.
  ASSERT_TRUE(Eventually([&] { return cloud_->HeartbeatCount() >= 1; })) << agent->Stderr();
  json hb = cloud_->Heartbeats().front();
  EXPECT_EQ(hb["capabilities"]["total"], 0);
  EXPECT_TRUE(hb["capabilities"]["byType"].is_null());
  EXPECT_TRUE(hb["capabilities"]["byMediaSize"].is_null());
  EXPECT_NE(hb.value("last_error", "").find("lpstat: "), std::string::npos) << hb;
  EXPECT_EQ(hb["version"], "2.3.25");
  EXPECT_EQ(hb["queue_counts"]["total"], 0);

  auto now = Call(*agent, "GET", "/v1/fleet/status");
  EXPECT_EQ(json::parse(now->body)["enrolled"], true);

  // A job that fails: its error goes with the next heartbeat (at start-up here).
  int closed_port;
  {
    ScriptedServer gone([](int, const ScriptedServer::Request&, const std::atomic<bool>&) {});
    closed_port = gone.port();
  }
  json job = {{"id", "f1"},
              {"clientId", "c"},
              {"destination", "tcp"},
              {"address", "127.0.0.1:" + std::to_string(closed_port)},
              {"contentType", "escpos"},
              {"payloadBase64", EncodeBase64("x")},
              {"waitForPrinterSeconds", 0}};  // fails rather than waits for the printer
  auto submitted = Call(*agent, "POST", "/v1/jobs", job.dump());
  ASSERT_EQ(submitted->status, 202) << submitted->body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = Call(*agent, "GET", "/v1/jobs/f1");
        return r && json::parse(r->body)["state"] == "failed";
      },
      20s));
  std::string job_error = json::parse(Call(*agent, "GET", "/v1/jobs/f1")->body)["error"];
  ASSERT_FALSE(job_error.empty());
  // The failure is on disk before the agent is stopped.
  ASSERT_TRUE(Eventually([&] {
    auto stored = StoredJobs(agent->data_dir() + "/jobs.json");
    return stored.ok() && stored->contains("f1") && stored->at("f1").status.error == job_error;
  }));

  agent->Signal(SIGTERM);
  agent->Wait();
  size_t before = cloud_->HeartbeatCount();
  auto again = Start();
  ASSERT_TRUE(Eventually([&] { return cloud_->HeartbeatCount() > before; })) << again->Stderr();
  hb = cloud_->Heartbeats().back();
  EXPECT_EQ(hb["last_error"], job_error) << hb;
  EXPECT_EQ(hb["queue_counts"]["failed"], 1);

  // Revocation: the record keeps only the agent id; no more heartbeats.
  auto revoked = Call(*again, "DELETE", "/v1/fleet/enrollment");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);
  EXPECT_EQ(revoked->body, "{\"enrolled\":false}\n");
  EXPECT_EQ(Config(*again)["fleet"], (json{{"agentId", agent_id}}));
  EXPECT_EQ(Call(*again, "GET", "/v1/fleet/status")->body, "{\"enrolled\":false}\n");
  size_t after = cloud_->HeartbeatCount();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud_->HeartbeatCount(), after);

  // The device token never leaves config.json.
  again->Signal(SIGTERM);
  again->Wait();
  EXPECT_EQ(answers_.find(device_token), std::string::npos);
  EXPECT_EQ(agent->Stderr().find(device_token), std::string::npos);
  EXPECT_EQ(again->Stderr().find(device_token), std::string::npos);
  EXPECT_EQ(ReadAll(again->data_dir() + "/agent.log").find(device_token), std::string::npos);
}

TEST_F(FleetAgent, PlainHttpRefusedOutsideDevelopment) {
  auto agent = Start(/*dev=*/false);
  auto r = Call(*agent, "POST", "/v1/fleet/enroll",
                json{{"cloudBaseURL", cloud_->url()}, {"code", cloud_->NewCode()}}.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body,
            "{\"message\":\"cloud URL must use https in non-development environments\"}\n");
  // The code is valid and the service is running, so an empty request list shows that the refusal
  // came before any connection and the code was never sent.
  EXPECT_TRUE(cloud_->Requests().empty());
}

TEST_F(FleetAgent, AHangingCloudNeitherBlocksRoutesNorLeaksTheToken) {
  constexpr char kSecret[] = "device-token-that-must-not-leak";
  // One handler plays both roles: it answers the enrollment properly and stalls on each other
  // request. It is declared before the agent and so outlives it.
  ScriptedServer cloud([&](int fd, const ScriptedServer::Request& req,
                           const std::atomic<bool>& stop) {
    if (req.head.starts_with("POST /api/print-agent-connect/enroll")) {
      ScriptedServer::Write(
          fd,
          ScriptedServer::Answer(
              200, "OK", std::string(R"({"data":{"agent_id":"a1","token":")") + kSecret + "\"}}"));
      return;
    }
    // Heartbeats: headers, then a trickle that never ends.
    ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // At one byte every 200 ms the promised 1000 bytes would take about 200 s, so the heartbeat
    // cannot finish by itself within the limits of this test.
    while (!stop) {
      ScriptedServer::Write(fd, " ");
      std::this_thread::sleep_for(200ms);
    }
  });
  auto agent = Start();
  auto r =
      Call(*agent, "POST", "/v1/fleet/enroll",
           json{{"cloudBaseURL", cloud.url()}, {"code", "1"}, {"displayName", " Desk "}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  // The display name is trimmed: " Desk " becomes "Desk".
  EXPECT_EQ(json::parse(r->body)["displayName"], "Desk");
  // The enrollment is the first request, so the second one is the heartbeat, which is now stalled.
  ASSERT_TRUE(Eventually([&] { return cloud.Requests().size() >= 2; }));
  // The heartbeat hangs on the loop's thread; the API answers meanwhile.
  for (int i = 0; i < 20; ++i) {
    auto h = Call(*agent, "GET", "/v1/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    auto s = Call(*agent, "GET", "/v1/fleet/status");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200);
  }
  // Revocation stops the loop in the middle of its request.
  auto start = std::chrono::steady_clock::now();
  auto revoked = Call(*agent, "DELETE", "/v1/fleet/enrollment");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);
  // 10 s is far below the 200 s of the trickle, so this passes only if the revocation breaks off
  // the running request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  agent->Signal(SIGTERM);
  agent->Wait();
  // The broken-off heartbeat is logged as a failure, which gives the token searches below a real
  // error text to look at.
  EXPECT_NE(agent->Stderr().find("fleet heartbeat failed: "), std::string::npos) << agent->Stderr();
  EXPECT_EQ(agent->Stderr().find(kSecret), std::string::npos);
  EXPECT_EQ(answers_.find(kSecret), std::string::npos);
  EXPECT_EQ(ReadAll(agent->data_dir() + "/agent.log").find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace plovex::testing
