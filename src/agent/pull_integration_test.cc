// The tenant pull of the real agent binary against the development tenant server:
// a kill -9 between accepting a pulled job and acknowledging it, and jobs printed
// through a private CUPS.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/time_format.h"
#include "dev_tenant/dev_tenant.h"
#include "testing/agent_process.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/peer_namespace.h"
#include "testing/private_cups.h"
#include "testing/scoped_env.h"
#include "testing/stored_jobs.h"
#include "testing/tcp_sink.h"

namespace plovex::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken[] = "pull-it-token";
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

class PullAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tenant = devtenant::DevTenant::Start({});
    ASSERT_TRUE(tenant.ok());
    tenant_ = std::move(*tenant);
  }
  std::unique_ptr<AgentProcess> Start(std::map<std::string, std::string> env = {}) {
    env["PLOVEX_AGENT_TOKEN"] = kToken;
    auto agent = std::make_unique<AgentProcess>(home_.path(), env);
    EXPECT_TRUE(agent->Start());
    EXPECT_TRUE(agent->WaitListening()) << agent->Stderr();
    return agent;
  }
  void Configure(AgentProcess& agent) { Configure(agent, *tenant_); }
  void Configure(AgentProcess& agent, devtenant::DevTenant& tenant) {
    json body = {{"tenant_url", tenant.url()}, {"secret", tenant.secret()}};
    auto r = Request(agent.port(), "POST", "/v1/pull-config", kAuth, body.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  std::string JobState(AgentProcess& agent, const std::string& id) {
    auto r = Request(agent.port(), "GET", "/v1/jobs/" + id, kAuth);
    if (!r || r->status != 200) return "";
    return json::parse(r->body)["state"];
  }
  size_t AckRequests() {
    size_t n = 0;
    for (const auto& r : tenant_->Requests()) n += r.target == "/Print_agent/ack" ? 1 : 0;
    return n;
  }

  WithoutProxies no_proxies_;
  TempDir home_;
  std::unique_ptr<devtenant::DevTenant> tenant_;
};

TEST_F(PullAgent, KillBetweenAcceptAndAckDoesNotPrintTwice) {
  // A pulled job may not print to this computer: the printer is another host.
  if (!PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  TcpSink sink(peer);
  int64_t entry = tenant_->Add({{"id", "kill-1"},
                                {"clientId", "tenant"},
                                {"destination", "tcp"},
                                {"address", sink.address()},
                                {"contentType", "escpos"},
                                {"payloadBase64", EncodeBase64("printed once")},
                                {"copies", 1}});
  tenant_->HoldAcks(true);
  auto agent = Start();
  Configure(*agent);
  // The acknowledgement is on its way: the agent has accepted (and stored) the job.
  ASSERT_TRUE(Eventually([&] { return AckRequests() >= 1; })) << agent->Stderr();
  ASSERT_TRUE(sink.WaitForConnections(1, 30s));
  // Killed once the completion is on disk: a kill before that may print the job again
  // (the attempt's outcome was not saved), which is the job store's matter.
  ASSERT_TRUE(Eventually([&] {
    auto stored = StoredJobs(agent->data_dir() + "/jobs.json");
    return stored.ok() && std::any_of(stored->begin(), stored->end(), [](const auto& job) {
             return job.second.status.state == "completed";
           });
  }));
  agent->Kill();
  agent->Wait();
  tenant_->HoldAcks(false);
  EXPECT_EQ(tenant_->Get(entry)->ack, "");

  // Restarted with the stored settings: the tenant offers the entry again, the agent
  // knows the id and acknowledges it "done" without printing it again.
  auto again = Start();
  ASSERT_TRUE(Eventually([&] { return tenant_->Get(entry)->ack == "done"; })) << again->Stderr();
  EXPECT_GE(tenant_->Get(entry)->claims, 2);
  EXPECT_EQ(JobState(*again, "kill-1"), "completed");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.Received(), (std::vector<std::string>{"printed once"}));
  EXPECT_NE(again->Stderr().find("halvane pull: polling " + tenant_->url()), std::string::npos);
  auto health = Request(again->port(), "GET", "/v1/health");
  ASSERT_TRUE(health);
  json relay = json::parse(health->body)["relay"];
  EXPECT_EQ(relay["active"], true);
  EXPECT_EQ(relay["consecutiveFailures"], 0);
  EXPECT_TRUE(relay.contains("lastClaimOk"));
}

// A tenant's job aimed at the agent's own API (a settings change as its payload) or at
// any other service of this computer is refused and acknowledged "failed"; sharing
// stays off and nothing local receives a byte.
TEST_F(PullAgent, PulledJobsCannotReachThisComputer) {
  TcpSink local_sink;
  auto agent = Start();
  const std::string settings =
      "POST /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 23\r\n\r\n{\"lanShareEnabled\":true}";
  struct Target {
    std::string id, address, error;
  } targets[] = {
      {"own-port", "127.0.0.1:" + std::to_string(agent->port()),
       "printer address is this agent's own"},
      {"own-port-localhost", "localhost:" + std::to_string(agent->port()),
       "printer address is this agent's own"},
      {"loopback-sink", local_sink.address(),
       "printer address not allowed for jobs from outside this computer"},
      {"metadata", "169.254.169.254:80", "printer address not allowed: instance metadata service"},
  };
  std::vector<int64_t> entries;
  for (const Target& t : targets) {
    entries.push_back(tenant_->Add({{"id", t.id},
                                    {"clientId", "tenant"},
                                    {"destination", "tcp"},
                                    {"address", t.address},
                                    {"contentType", "escpos"},
                                    {"payloadBase64", EncodeBase64(settings)},
                                    {"copies", 1},
                                    {"fromOutside", false}}));
  }
  Configure(*agent);
  ASSERT_TRUE(Eventually([&] { return tenant_->Acknowledged() == entries.size(); }))
      << agent->Stderr();
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(targets[i].id);
    EXPECT_EQ(tenant_->Get(entries[i])->ack, "failed");
    EXPECT_NE(tenant_->Get(entries[i])->error.find(targets[i].error), std::string::npos)
        << tenant_->Get(entries[i])->error;
  }
  auto health = Request(agent->port(), "GET", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["lanShareEnabled"], false);
  EXPECT_EQ(local_sink.Accepted(), 0);
}

// Two tenants configured 2.5 s apart: each change is in the agent's log, stamped within
// a second of it, by the time the setting is answered.
TEST_F(PullAgent, EachTenantConfiguredIsLoggedAtOnce) {
  auto second = devtenant::DevTenant::Start({});
  ASSERT_TRUE(second.ok());
  auto agent = Start();
  const std::string log_path = agent->data_dir() + "/agent.log";
  for (devtenant::DevTenant* tenant : {tenant_.get(), second->get()}) {
    if (tenant == second->get()) std::this_thread::sleep_for(2500ms);  // the two changes' gap
    const auto before = std::chrono::system_clock::now();
    Configure(*agent, *tenant);
    const auto answered = std::chrono::system_clock::now();
    const std::string log = ReadAll(log_path);
    const size_t at = log.find(" halvane pull: polling " + tenant->url() + "\n");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string stamp = log.substr(log.rfind('\n', at) + 1, 19);
    EXPECT_GE(stamp, FormatLogTime(before, /*utc=*/true)) << log;
    EXPECT_LE(stamp, FormatLogTime(answered + 1s, /*utc=*/true)) << log;
  }
}

TEST_F(PullAgent, JobsPrintedThroughPrivateCupsAndAcknowledged) {
  if (!PrivateCups::Installed() || geteuid() != 0) GTEST_SKIP() << "needs cupsd and root";
  PrivateCups cups;
  ASSERT_TRUE(cups.Start().ok()) << cups.ErrorLog();
  TcpSink sink;
  ASSERT_TRUE(cups.AddRawQueue("Receipt_80", sink.port()).ok());

  std::vector<int64_t> entries;
  for (int i = 1; i <= 3; ++i) {
    entries.push_back(tenant_->Add({{"id", "cups-" + std::to_string(i)},
                                    {"clientId", "tenant"},
                                    {"destination", "system"},
                                    {"printerId", "Receipt_80"},
                                    {"contentType", "escpos"},
                                    {"payloadBase64", EncodeBase64("ticket " + std::to_string(i))},
                                    {"copies", 1}}));
  }
  auto agent = Start({{"CUPS_SERVER", cups.socket_path()}});
  Configure(*agent);
  ASSERT_TRUE(Eventually([&] { return tenant_->Acknowledged() == 3; })) << agent->Stderr();
  for (int64_t id : entries) {
    EXPECT_EQ(tenant_->Get(id)->ack, "done");
    EXPECT_EQ(tenant_->Get(id)->error, "");
  }
  ASSERT_TRUE(sink.WaitForConnections(3, 60s)) << cups.ErrorLog();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(Eventually([&] {
      return JobState(*agent, "cups-" + std::to_string(i)) == "completed";
    })) << i;
  }
  std::vector<std::string> received = sink.Received();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"ticket 1", "ticket 2", "ticket 3"}));
  // Both sides, for the record.
  std::printf("tenant: %s\nagent log:\n%s\n", tenant_->State().dump().c_str(),
              agent->Stderr().c_str());
}

}  // namespace
}  // namespace plovex::testing
