// The pull configuration endpoint and the pull loop of an in-process Server against
// the development tenant server, with jobs to a TCP sink on another host (a network
// namespace: pulled jobs may not print to this computer).

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <tuple>

#include "agent/server.h"
#include "common/base64.h"
#include "common/json.h"
#include "dev_tenant/dev_tenant.h"
#include "testing/captured_log.h"
#include "testing/eventually.h"
#include "testing/file_io.h"
#include "testing/peer_namespace.h"
#include "testing/scoped_env.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::agent {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::TcpSink;

constexpr char kToken[] = "pull-token";
constexpr char kSecret[] = "tenant secret&1";

class PullApi : public ::testing::Test {
 protected:
  void SetUp() override {
    devtenant::Options options;
    options.secret = kSecret;
    auto tenant = devtenant::DevTenant::Start(options);
    ASSERT_TRUE(tenant.ok());
    tenant_ = std::move(*tenant);
    log_.emplace(dir_.Sub("log"));
    Open();
  }
  void TearDown() override {
    server_.reset();
    log_.reset();
  }
  void Open() {
    server_.reset();
    Config config;
    config.address = "127.0.0.1:0";
    config.token = kToken;
    config.config_path = dir_.Sub("config.json");
    config.job_store_path = dir_.Sub("jobs.json");
    server_ = Server::New(config);
    // A claim holding a 16 MiB job takes long in sanitizer builds.
    net::HttpClientOptions http = pull::PullHttpOptions();
    http.timeout = 120s;
    server_->pull().SetLoopOptions(10ms, http);
    handler_ = server_->Handler();
  }
  std::string Log() { return log_->Text(); }

  http::Response Do(const std::string& method, const std::string& path,
                    const std::string& body = "", bool auth = true,
                    const std::string& remote = "127.0.0.1:50000",
                    http::PeerUser user = http::PeerUser::kUnknown) {
    http::Request req;
    req.method = method;
    req.target = req.path = path;
    req.headers.Set("Host", "127.0.0.1");
    if (auth) req.headers.Set("Authorization", std::string("Bearer ") + kToken);
    req.body = body;
    req.remote_addr = remote;
    req.peer_user = user;
    return http::ServeNow(handler_, req);
  }
  http::Response SetPull(const std::string& url, const std::string& secret) {
    return Do("POST", "/v1/pull-config",
              json::Value{{"tenant_url", url}, {"secret", secret}}.dump());
  }
  json::Value Relay() {
    return json::Value::parse(Do("GET", "/v1/health", "", false).body)["relay"];
  }
  json::Value Job(const std::string& id, const std::string& payload = "hello") {
    return json::Value{{"id", id},
                       {"clientId", "tenant"},
                       {"destination", "tcp"},
                       {"address", sink_ ? sink_->address() : "10.0.0.1:9100"},
                       {"contentType", "escpos"},
                       {"payloadBase64", EncodeBase64(payload)},
                       {"copies", 1}};
  }

  testing::WithoutProxies no_proxies_;
  testing::TempDir dir_;
  std::optional<testing::PeerNamespace> peer_;
  std::optional<TcpSink> sink_;  // on the peer; made by UsePeerSink
  // The printer on another host, or false when this machine cannot make one.
  bool UsePeerSink() {
    if (!testing::PeerNamespace::Available()) return false;
    peer_.emplace();
    if (!peer_->ok()) return false;
    sink_.emplace(*peer_);
    return true;
  }
  std::unique_ptr<devtenant::DevTenant> tenant_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  std::optional<testing::CapturedLog> log_;
};

TEST_F(PullApi, ConfigEndpointRefusals) {
  ASSERT_EQ(SetPull(tenant_->url(), kSecret).status, 200);
  struct Case {
    std::string body;
    bool auth;
    int status;
    std::string message;
  } cases[] = {
      {R"({"tenant_url":"http://x","secret":"s"})", false, 401, "unauthorized"},
      {"not json", true, 400, "tenant_url and secret required"},
      {"", true, 400, "tenant_url and secret required"},
      {"[1]", true, 400, "tenant_url and secret required"},
      {R"({"tenant_url":"http://x","secret":""})", true, 400, "tenant_url and secret required"},
      {R"({"tenant_url":"","secret":"s"})", true, 400, "tenant_url and secret required"},
      {R"({"secret":"s"})", true, 400, "tenant_url and secret required"},
      {R"({"tenant_url":5,"secret":"s"})", true, 400, "tenant_url and secret required"},
  };
  for (const auto& c : cases) {
    http::Response res = Do("POST", "/v1/pull-config", c.body, c.auth);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(json::Value::parse(res.body)["message"], c.message) << c.body;
  }
  // The stored settings and the running loop are unchanged.
  json::Value config = json::Value::parse(testing::ReadAll(dir_.Sub("config.json")));
  EXPECT_EQ(config["tenantUrl"], tenant_->url());
  EXPECT_EQ(config["sharedSecret"], kSecret);
  EXPECT_EQ(Relay()["active"], true);
  size_t polling = 0;
  for (size_t at = 0; (at = Log().find("halvane pull: polling", at)) != std::string::npos; ++at) {
    ++polling;
  }
  EXPECT_EQ(polling, 1u);
}

// Where the agent connects to (tenant pull, cloud fleet) is this computer's user's
// choice: a token paired from another computer, or used by another local account,
// cannot point the agent at a server of its own.
TEST_F(PullApi, OutboundSettingsOnlyFromThisComputersUser) {
  ASSERT_EQ(SetPull(tenant_->url(), kSecret).status, 200);
  // Loopback addresses only: a refused change must not be tried, and an accepted one
  // may be.
  const std::string pull =
      json::Value{{"tenant_url", "http://127.0.0.1:9"}, {"secret", "x"}}.dump();
  const std::string enroll = json::Value{
      {"cloudBaseURL", "http://127.0.0.1:9"},
      {"code", "1"},
      {"displayName", "d"}}.dump();
  struct Peer {
    std::string remote;
    http::PeerUser user;
  } strangers[] = {{"192.168.1.20:40000", http::PeerUser::kUnknown},
                   {"[fe80::1]:40000", http::PeerUser::kUnknown},
                   {"127.0.0.1:40000", http::PeerUser::kOther}};
  for (const Peer& peer : strangers) {
    for (auto [method, path, body] :
         {std::tuple{"POST", "/v1/pull-config", pull},
          std::tuple{"POST", "/v1/fleet/enroll", enroll},
          std::tuple{"DELETE", "/v1/fleet/enrollment", std::string()}}) {
      http::Response res = Do(method, path, body, true, peer.remote, peer.user);
      EXPECT_EQ(res.status, 403) << path << " from " << peer.remote;
      EXPECT_EQ(json::Value::parse(res.body)["message"],
                "pull and fleet settings can only be changed on this computer")
          << path << " from " << peer.remote;
      // Without a token the answer stays the token's.
      EXPECT_EQ(Do(method, path, body, false, peer.remote, peer.user).status, 401) << path;
    }
  }
  json::Value config = json::Value::parse(testing::ReadAll(dir_.Sub("config.json")));
  EXPECT_EQ(config["tenantUrl"], tenant_->url());
  EXPECT_EQ(config["sharedSecret"], kSecret);
  // This computer's own user still changes them.
  const std::string own = json::Value{{"tenant_url", tenant_->url()}, {"secret", "another"}}.dump();
  EXPECT_EQ(
      Do("POST", "/v1/pull-config", own, true, "127.0.0.1:40000", http::PeerUser::kSame).status,
      200);
}

TEST_F(PullApi, PulledJobsAreQueuedPrintedAndAcknowledged) {
  // Accepted, refused by validation (each with the jobs service's message), and a duplicate.
  if (!UsePeerSink()) GTEST_SKIP() << "needs root and ip netns";
  int64_t ok = tenant_->Add(Job("p-1", "first"));
  json::Value no_client = Job("p-2");
  no_client["clientId"] = "";
  int64_t refused = tenant_->Add(no_client);
  json::Value bad_type = Job("p-3");
  bad_type["contentType"] = "docx";
  int64_t unsupported = tenant_->Add(bad_type);
  json::Value bad_b64 = Job("p-4");
  bad_b64["payloadBase64"] = "***";
  int64_t invalid = tenant_->Add(bad_b64);
  json::Value huge = Job("p-5");
  huge["payloadBase64"] = EncodeBase64(std::string((16 << 20) + 1, 'x'));
  int64_t too_large = tenant_->Add(huge);
  int64_t again = tenant_->Add(Job("p-1", "first"));

  ASSERT_EQ(SetPull(tenant_->url(), kSecret).status, 200);
  ASSERT_TRUE(Eventually([&] { return tenant_->Acknowledged() == 6; }, 240s));
  auto expect = [&](int64_t id, const std::string& ack, const std::string& error) {
    auto entry = tenant_->Get(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->ack, ack) << id;
    EXPECT_EQ(entry->error, error) << id;
  };
  expect(ok, "done", "");
  expect(refused, "failed", "id and clientId are required");
  expect(unsupported, "failed", "unsupported contentType");
  expect(too_large, "failed", "payload exceeds 16 MiB");
  expect(again, "done", "");
  expect(invalid, "failed", "payloadBase64 is required");

  // Printed once: the duplicate id was known and not printed again.
  ASSERT_TRUE(sink_->WaitForConnections(1, 20s));
  ASSERT_TRUE(Eventually(
      [&] { return json::Value::parse(Do("GET", "/v1/jobs/p-1").body)["state"] == "completed"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink_->Received(), (std::vector<std::string>{"first"}));
  EXPECT_NE(Log().find("halvane pull: claimed 6 job(s)"), std::string::npos) << Log();
}

TEST_F(PullApi, SwitchingSettingsRestartsTheLoopAndBlanksSwitchItOff) {
  EXPECT_EQ(Relay(), (json::Value{{"active", false}, {"consecutiveFailures", 0}}));
  // A tenant that refuses every claim: failures grow.
  tenant_->SetClaimAnswer(500, "{}");
  ASSERT_EQ(SetPull(tenant_->url(), kSecret).status, 200);
  ASSERT_TRUE(Eventually([&] { return Relay()["consecutiveFailures"].get<int>() >= 3; }));
  EXPECT_EQ(Relay()["lastError"], "claim HTTP 500");

  // New settings: a new loop and client, counters from zero.
  auto other = devtenant::DevTenant::Start({});
  ASSERT_TRUE(other.ok());
  http::Response res = SetPull((*other)->url(), (*other)->secret());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  json::Value relay = Relay();
  EXPECT_EQ(relay["active"], true);
  EXPECT_FALSE(relay.contains("lastError"));
  EXPECT_LE(relay["consecutiveFailures"].get<int>(), 0);
  ASSERT_TRUE(Eventually([&] { return Relay().contains("lastClaimOk"); }));
  EXPECT_NE(Log().find("halvane pull: polling " + (*other)->url()), std::string::npos);

  // Blank values: stored empty, pulling off, still {"ok": true}.
  res = SetPull("  ", " \t");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(Relay(), (json::Value{{"active", false}, {"consecutiveFailures", 0}}));
  size_t claims = (*other)->Requests().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE((*other)->Requests().size(), claims + 1);  // at most the cycle in flight
  json::Value config = json::Value::parse(testing::ReadAll(dir_.Sub("config.json")));
  EXPECT_FALSE(config.contains("tenantUrl"));
  EXPECT_FALSE(config.contains("sharedSecret"));
  // Stopping when nothing runs does nothing.
  server_->pull().Stop();
  server_->pull().Stop();
  EXPECT_EQ(Relay()["active"], false);

  // The log and the status never show the secret or the claim URL.
  std::string everything = Log() + Relay().dump();
  EXPECT_EQ(everything.find(kSecret), std::string::npos);
  EXPECT_EQ(everything.find("Print_agent"), std::string::npos);
}

// A plain-http tenant URL sent the secret in clear (its query and a header). Only
// https, or http to this computer's loopback, is taken; blanks still switch off.
TEST_F(PullApi, TenantUrlMustUseHttpsExceptOnLoopback) {
  ASSERT_EQ(SetPull(tenant_->url(), kSecret).status, 200);
  for (const std::string url : {"http://192.0.2.7:8788", "http://tenant.example/", "ftp://x"}) {
    http::Response res = SetPull(url, kSecret);
    EXPECT_EQ(res.status, 400) << url;
    EXPECT_EQ(json::Value::parse(res.body)["message"], "tenant URL must use https") << url;
  }
  // Refused before anything is stored: the loop goes on with the old settings.
  json::Value config = json::Value::parse(testing::ReadAll(dir_.Sub("config.json")));
  EXPECT_EQ(config["tenantUrl"], tenant_->url());
  EXPECT_EQ(Relay()["active"], true);
  EXPECT_EQ(SetPull("https://tenant.example", kSecret).status, 200);
  EXPECT_EQ(SetPull("http://localhost:" + std::to_string(tenant_->port()), kSecret).status, 200);
  EXPECT_EQ(SetPull("  ", "s").status, 200);
  EXPECT_EQ(Relay(), (json::Value{{"active", false}, {"consecutiveFailures", 0}}));
}

// A plain-http tenant URL kept by an older agent is never polled: health says why and
// the log has one line about it.
TEST_F(PullApi, AStoredPlainHttpTenantUrlStartsNoLoop) {
  {
    auto store = config::NewConfigStore(dir_.Sub("config.json"), {});
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->SetPullConfig("http://192.0.2.7:8788", kSecret).ok());
  }
  Open();
  server_->pull().Start();
  json::Value relay = Relay();
  EXPECT_EQ(relay["active"], false);
  EXPECT_EQ(relay["lastError"], "tenant URL must use https");
  const std::string line =
      "halvane pull: not polling http://192.0.2.7:8788: tenant URL must use https";
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  EXPECT_EQ(Log().find(line), Log().rfind(line));
  EXPECT_EQ(Log().find("halvane pull: polling"), std::string::npos);
  EXPECT_EQ(Log().find(kSecret), std::string::npos);
  // New settings replace the refusal.
  ASSERT_EQ(SetPull(tenant_->url(), kSecret).status, 200);
  EXPECT_EQ(Relay()["active"], true);
  EXPECT_FALSE(Relay().contains("lastError"));
}

TEST_F(PullApi, StartUpStartsTheLoopOnlyWithBothSettings) {
  // A tenant URL without a secret: no loop, no log line.
  {
    auto store = config::NewConfigStore(dir_.Sub("config.json"), {});
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->SetPullConfig(tenant_->url(), "").ok());
  }
  Open();
  server_->pull().Start();
  EXPECT_EQ(Relay()["active"], false);
  EXPECT_EQ(Log().find("halvane pull: polling"), std::string::npos);

  // Both settings stored: the loop runs after a restart.
  ASSERT_EQ(SetPull(tenant_->url(), kSecret).status, 200);
  Open();
  EXPECT_EQ(Relay()["active"], false);  // not before start-up
  server_->pull().Start();
  ASSERT_TRUE(Eventually([&] { return Relay().contains("lastClaimOk"); }));
}

}  // namespace
}  // namespace plovex::agent
