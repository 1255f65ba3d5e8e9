#include "fleet/cloud_client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/file_util.h"
#include "dev_fleet/dev_fleet.h"
#include "testing/scoped_env.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace plovex::fleet {
namespace {

using testing::ScriptedServer;

// Must match the client's own body encoding, because request bodies are compared as exact text. It
// needs a non-empty encoding: pop_back on an empty string is undefined.
std::string Compact(const json::Value& v) {
  std::string s = json::EncodeBody(v);
  s.pop_back();
  return s;
}

// Gives each test a newly started dev fleet, so recorded requests and forced failures do not carry
// over. The client takes proxies from the environment, which is why no_proxies_ is a member: it is
// constructed before SetUp runs and, declared ahead of fleet_, destroyed after it.
class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fleet = devfleet::DevFleet::Start({});
    ASSERT_TRUE(fleet.ok()) << fleet.status().message();
    fleet_ = std::move(*fleet);
  }
  testing::WithoutProxies no_proxies_;
  std::unique_ptr<devfleet::DevFleet> fleet_;
};

CloudEnrollRequest EnrollRequest(std::string code) {
  PlatformInfo p = ThisPlatform();
  return CloudEnrollRequest{code,       "agent-1",    "Front desk",  p.version,
                            p.platform, p.os_version, p.architecture};
}

TEST_F(CloudClientTest, RequestShapes) {
  // Two slashes are added to show that all trailing ones go, not just the last. The token is empty
  // because none has been issued yet.
  auto enroller = NewCloudClient(fleet_->url() + "//", "");
  EXPECT_EQ(enroller->BaseUrl(), fleet_->url());
  CloudEnrollRequest request = EnrollRequest(fleet_->NewCode());
  auto enrolled = enroller->Enroll(Context::Background(), request);
  ASSERT_TRUE(enrolled.ok()) << enrolled.status().message();
  EXPECT_EQ(enrolled->agent_id, "agent-1");
  ASSERT_EQ(enrolled->device_token.size(), 64u);

  // A client's token is fixed at construction, so the enrolled token needs a second client.
  auto client = NewCloudClient(fleet_->url() + "/", enrolled->device_token);
  HeartbeatRequest hb;
  hb.version = "2.3.25";
  hb.platform = "linux";
  hb.last_error = "x";
  ASSERT_TRUE(client->Heartbeat(Context::Background(), hb).ok());
  auto config = client->GetConfiguration(Context::Background());
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->heartbeat_interval_seconds, 60);
  EXPECT_EQ(config->agent_id, "agent-1");

  auto requests = fleet_->Requests();
  // Stops the test before the indexing below if a request is missing or extra. The entries are
  // expected in the order of the calls: enroll, heartbeat, configuration.
  ASSERT_EQ(requests.size(), 3u);
  const auto& enroll = requests[0];
  EXPECT_EQ(enroll.method, "POST");
  EXPECT_EQ(enroll.target, "/api/print-agent-connect/enroll");
  EXPECT_EQ(enroll.Header("Content-Type"), "application/json");
  EXPECT_EQ(enroll.Header("Accept"), "application/json");
  // Enroll must leave the header out altogether: with its empty token, a header built as in the
  // other calls would still contain "Bearer" and fail here.
  EXPECT_EQ(enroll.Header("Authorization"), "");
  EXPECT_EQ(enroll.Header("User-Agent"), "");
  EXPECT_EQ(enroll.body, Compact(ToJson(request)));

  const auto& beat = requests[1];
  EXPECT_EQ(beat.method, "POST");
  EXPECT_EQ(beat.target, "/api/print-agent-connect/heartbeat");
  EXPECT_EQ(beat.Header("Authorization"), "Bearer " + enrolled->device_token);
  EXPECT_EQ(beat.Header("Content-Type"), "application/json");
  EXPECT_EQ(beat.Header("Accept"), "application/json");
  EXPECT_EQ(beat.body, Compact(ToJson(hb)));

  const auto& get = requests[2];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/print-agent-connect/configuration");
  EXPECT_EQ(get.Header("Authorization"), "Bearer " + enrolled->device_token);
  EXPECT_EQ(get.Header("Accept"), "application/json");
  EXPECT_FALSE(get.Header("Content-Type").size());
  EXPECT_EQ(get.body, "");
  // Only the headers of the request and the ones HTTP needs.
  std::vector<std::string> names;
  for (const auto& [name, value] : get.headers) names.push_back(name);
  // The whole list is compared, so one more header, or the same ones in another order, fails the
  // test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Authorization"}));
}

TEST_F(CloudClientTest, StatusRule) {
  auto client = NewCloudClient(fleet_->url(), "no-such-token");
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {400, "cloud request failed: 400 Bad Request"},
      {401, "cloud request failed: 401 Unauthorized"},
      {404, "cloud request failed: 404 Not Found"},
      {500, "cloud request failed: 500 Internal Server Error"},
      {503, "cloud request failed: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    // The forced status wins over the token check: this client's token is unknown to the service,
    // yet a forced 500 is expected as 500, not 401.
    fleet_->SetFailStatus(c.status);
    EXPECT_EQ(client->Heartbeat(Context::Background(), {}).message(), c.want);
    auto config = client->GetConfiguration(Context::Background());
    EXPECT_EQ(config.status().message(), c.want);
  }
  // Zero ends the forced failures, so the 401 expected next comes from the token check.
  fleet_->SetFailStatus(0);
  // The dev service itself refuses an unknown token.
  EXPECT_EQ(client->Heartbeat(Context::Background(), {}).message(),
            "cloud request failed: 401 Unauthorized");
}

// The 201 case shows that success is not limited to 200. The array case fails while decoding,
// before the check for missing fields, and so has a different text. The 302 is written without a
// Location, which leaves the client nothing to follow.
TEST_F(CloudClientTest, AnswersItCannotUse) {
  struct Case {
    std::string answer;  // raw HTTP answer
    std::string enroll;  // error text of Enroll ("" = success)
  } cases[] = {
      {ScriptedServer::Answer(200, "OK", R"({"data":{"agent_id":"a"}})"),
       "enroll response missing agentId or deviceToken"},
      {ScriptedServer::Answer(200, "OK", R"({"data":{"token":"t"}})"),
       "enroll response missing agentId or deviceToken"},
      {ScriptedServer::Answer(200, "OK", R"({"data":{"agent_id":"","token":"t"}})"),
       "enroll response missing agentId or deviceToken"},
      {ScriptedServer::Answer(201, "Created", R"({"data":{"agent_id":"a","token":"t"}})"), ""},
      {ScriptedServer::Answer(200, "OK", R"({"data":{"agent_id":["a"],"token":"t"}})"),
       R"(json: cannot unmarshal array into field "agent_id" of type string)"},
      {ScriptedServer::Answer(302, "Found", ""), "cloud request failed: 302 Found"},
      {ScriptedServer::Answer(304, "Not Modified", ""), "cloud request failed: 304 Not Modified"},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own. The handler holds `c` by reference, which is valid
    // because the server is destroyed at the end of the same iteration.
    ScriptedServer server([&](int fd, const ScriptedServer::Request&, const std::atomic<bool>&) {
      ScriptedServer::Write(fd, c.answer);
    });
    auto client = NewCloudClient(server.url(), "");
    auto res = client->Enroll(Context::Background(), EnrollRequest("1"));
    EXPECT_EQ(res.ok() ? "" : res.status().message(), c.enroll) << c.answer;
  }
}

TEST_F(CloudClientTest, LargeAndBrokenAnswers) {
  // 10 << 20 is 10,485,760 characters, ten times the 1 MiB limit, so the cut falls inside the
  // agent_id string and leaves JSON that is not closed.
  std::string big = R"({"data":{"agent_id":")" + std::string(10 << 20, 'a') + R"("}})";
  ScriptedServer server([&](int fd, const ScriptedServer::Request&, const std::atomic<bool>&) {
    ScriptedServer::Write(fd, ScriptedServer::Answer(200, "OK", big));
  });
  auto client = NewCloudClient(server.url(), "secret-token");
  // The heartbeat ignores the body: the first MiB is read, the rest never.
  EXPECT_TRUE(client->Heartbeat(Context::Background(), {}).ok());
  // The configuration is cut at 1 MiB: a decoding error.
  auto config = client->GetConfiguration(Context::Background());
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.status().message().find("syntax error"), std::string::npos)
      << config.status().message().substr(0, 300);
  // An error text that quoted the body it failed on would be far longer than this.
  EXPECT_LT(config.status().message().size(), 300u);
  EXPECT_EQ(config.status().message().find("secret-token"), std::string::npos);
}

// The fleet client followed redirects anywhere and sent the enrollment code and the
// heartbeat (whose body is the secret) there again. Only the cloud's own origin is
// followed now; nothing reaches another scheme, host or port.
TEST_F(CloudClientTest, RedirectsStayWithinTheCloudsOrigin) {
  testing::ScopedEnv dev("PLOVEX_AGENT_DEV", "1");
  ScriptedServer other([](int fd, const ScriptedServer::Request&, const std::atomic<bool>&) {
    ScriptedServer::Write(fd, ScriptedServer::Answer(200, "OK", "{}"));
  });
  std::string location;  // where the cloud sends its callers, set per case
  std::mutex mu;
  ScriptedServer cloud([&](int fd, const ScriptedServer::Request& req, const std::atomic<bool>&) {
    if (req.head.find(" /moved/") != std::string::npos) {
      ScriptedServer::Write(
          fd, ScriptedServer::Answer(200, "OK", R"({"data":{"agent_id":"a-1","token":"t-1"}})"));
      return;
    }
    std::lock_guard lock(mu);
    ScriptedServer::Write(fd, ScriptedServer::Answer(307, "Temporary Redirect", "",
                                                     "Location: " + location + "\r\n"));
  });
  const std::string other_port = std::to_string(other.port());
  const std::string cloud_port = std::to_string(cloud.port());
  const struct {
    std::string location;
    bool followed;
  } cases[] = {
      {"http://127.0.0.1:" + other_port + "/api/print-agent-connect/enroll", false},  // port
      {"http://localhost:" + cloud_port + "/moved/enroll", false},                    // host
      {"https://127.0.0.1:" + cloud_port + "/moved/enroll", false},                   // scheme
      {"/moved/enroll", true},  // the same origin
  };
  auto client = NewCloudClient(cloud.url(), "device-token");
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      location = c.location;
    }
    auto enrolled = client->Enroll(Context::Background(), EnrollRequest("12345678"));
    Status heartbeat = client->Heartbeat(Context::Background(), {});
    if (c.followed) {
      EXPECT_TRUE(enrolled.ok()) << enrolled.status().message();
      EXPECT_TRUE(heartbeat.ok()) << heartbeat.message();
    } else {
      // The HTTP client's form: `Post "<the cloud's URL>": <cause>`.
      EXPECT_TRUE(enrolled.status().message().ends_with(": redirect to another origin refused"))
          << enrolled.status().message();
      EXPECT_TRUE(heartbeat.message().ends_with(": redirect to another origin refused"))
          << heartbeat.message();
    }
  }
  EXPECT_TRUE(other.Requests().empty());
  // Only the same-origin hops went twice to the cloud: 3 refused cases x 2 calls, then
  // 2 calls each followed once.
  EXPECT_EQ(cloud.Requests().size(), 3u * 2 + 2 * 2);
}

TEST_F(CloudClientTest, UntrustedCertificateIsRefused) {
  auto tls = devfleet::DevFleet::Start({.tls = true});
  ASSERT_TRUE(tls.ok());
  auto client = NewCloudClient((*tls)->url(), "");
  auto res = client->Enroll(Context::Background(), EnrollRequest((*tls)->NewCode()));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("certificate"), std::string::npos)
      << res.status().message();
  // The refusal comes during the TLS handshake, before the enrollment code is sent.
  EXPECT_TRUE((*tls)->Requests().empty());

  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("ca.pem"), (*tls)->CertificatePem()).ok());
  // Same server, but now its certificate is given as the CA file: this is the only setting that
  // differs from the refused client.
  auto trusting =
      NewCloudClient((*tls)->url(), "", net::HttpClientOptions{.ca_file = dir.Sub("ca.pem")});
  auto ok = trusting->Enroll(Context::Background(), EnrollRequest((*tls)->NewCode()));
  EXPECT_TRUE(ok.ok()) << ok.status().message();
}

}  // namespace
}  // namespace plovex::fleet
