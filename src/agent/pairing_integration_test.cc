// Pairing, authorization and the host check against the real agent binary.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "testing/agent_process.h"
#include "testing/http_client.h"

namespace plovex::testing {
namespace {

using nlohmann::json;

// Runs an agent on a home directory of its own for each test, so pairing codes and throttle counts
// do not carry over. Members are destroyed in reverse order, so the agent goes before the
// directory it works in.
class Pairing : public ::testing::Test {
 protected:
  void StartAgent(std::map<std::string, std::string> env = {}) {
    agent_ = std::make_unique<AgentProcess>(home_.path(), std::move(env));
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(agent_->WaitListening()) << agent_->Stderr();
  }
  // Reads the file at each call, because a successful pairing uses up the code. Needs a config
  // that parses.
  std::string Code() {
    auto config = json::parse(ReadAll(agent_->data_dir() + "/config.json"));
    return config.value("pairingCode", "");
  }
  std::optional<HttpReply> Pair(const std::string& code, const std::string& client,
                                const std::string& headers = "") {
    // The body leaves out "origin", so the Origin header, if there is one, is the only source for
    // it.
    json body = {{"pairingCode", code}, {"clientId", client}};
    return Request(agent_->port(), "POST", "/v1/pair", headers, body.dump());
  }
  // The header value is sent as given, so that tests can vary the prefix and the spacing.
  std::optional<HttpReply> Unpair(const std::string& auth) {
    return Request(agent_->port(), "DELETE", "/v1/pair", "Authorization: " + auth + "\r\n");
  }

  TempDir home_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Pairing, PairUseTokenAndUnpair) {
  StartAgent();
  std::string code = Code();
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}")));
  EXPECT_NE(agent_->Stderr().find("Pairing code: " + code), std::string::npos);

  auto r = Pair(code, "web-1", "Origin: http://localhost:5173\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  auto body = json::parse(r->body);
  std::string token = body["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(r->body, "{\"paired\":true,\"token\":\"" + token + "\"}\n");
  // The token appears in the reply alone: neither the config file nor the log may contain it in
  // plain form.
  EXPECT_EQ(ReadAll(agent_->data_dir() + "/config.json").find(token), std::string::npos);
  EXPECT_EQ(agent_->Stderr().find(token), std::string::npos);

  // The code was used up.
  auto again = Pair(code, "web-2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->body, "{\"message\":\"invalid pairing code\"}\n");

  // No token is sent: a loopback peer of the same user may list the pairings.
  auto pairings = Request(agent_->port(), "GET", "/v1/pairings");
  ASSERT_TRUE(pairings);
  auto p = json::parse(pairings->body);
  EXPECT_EQ(p["clientId"], "web-1");
  EXPECT_EQ(p["origin"], "http://localhost:5173");
  EXPECT_EQ(p["paired"], true);
  ASSERT_EQ(p["clients"].size(), 1u);

  // The accepted row must stay last, because it deletes the pairing. The two refused rows before
  // it leave the pairing in place, and the extra spaces in the last one are skipped.
  struct Case {
    std::string auth;
    int status;
  } cases[] = {
      {"Bearer nope", 401},
      {"bearer " + token, 401},  // the prefix is case-sensitive
      {"Bearer    " + token, 200},
  };
  for (const auto& c : cases) {
    auto u = Unpair(c.auth);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, c.status) << c.auth;
  }
  auto gone = Unpair(token);  // a bare token is accepted, but it no longer exists
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 401);
}

TEST_F(Pairing, OriginRulesAndThrottle) {
  StartAgent();
  auto mismatch = Request(agent_->port(), "POST", "/v1/pair", "Origin: https://a.example\r\n",
                          R"({"pairingCode":"1","clientId":"c","origin":"https://b.example"})");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->status, 400);
  EXPECT_EQ(mismatch->body, "{\"message\":\"origin mismatch\"}\n");
  auto bad_json = Request(agent_->port(), "POST", "/v1/pair", "", "{\"pairingCode\": 123456}");
  ASSERT_TRUE(bad_json);
  EXPECT_EQ(bad_json->body, "{\"message\":\"invalid JSON\"}\n");
  // Every job of an app records its client id: one over the jobs' bound is refused
  // before the code is looked at, like a job's, and is not a failed attempt.
  const std::string code = Code();
  auto long_id = Pair(code, std::string(129, 'c'));
  ASSERT_TRUE(long_id);
  EXPECT_EQ(long_id->status, 400);
  EXPECT_EQ(long_id->body, "{\"message\":\"clientId must be at most 128 bytes\"}\n");
  EXPECT_EQ(Code(), code);
  EXPECT_EQ(ReadAll(agent_->data_dir() + "/config.json").find("ccc"), std::string::npos);

  std::string wrong = Code() == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    auto r = Pair(wrong, "c");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  auto blocked = Pair(Code(), "c");  // even the right code
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429);
  auto b = json::parse(blocked->body);
  EXPECT_EQ(b["message"], "too many failed pairing attempts");
  EXPECT_GE(b["retryAfterSeconds"].get<int>(), 59);
  EXPECT_LE(b["retryAfterSeconds"].get<int>(), 60);
}

// The attack: a foreign page's five bad codes made the user's own app get 429. Pages of
// other sites and pages on other ports of this computer share one bucket; the user's
// own page, the start-up list's apps and local programs are never locked by them.
TEST_F(Pairing, ForeignPagesLockOnlyThemselves) {
  StartAgent();
  std::string wrong = Code() == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    auto r = Pair(wrong, "evil", "Origin: http://localhost:3000\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
  }
  for (const std::string foreign :
       {"http://localhost:3000", "http://127.0.0.1:8081", "https://evil.example"}) {
    auto blocked = Pair(Code(), "evil", "Origin: " + foreign + "\r\n");  // even the right code
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 429) << foreign;
  }
  struct Own {
    const char* client;
    std::string headers;
  } owners[] = {
      {"own-page", "Origin: http://127.0.0.1:" + std::to_string(agent_->port()) + "\r\n"},
      {"default-app", "Origin: http://localhost:5173\r\n"},
      {"tray", ""},
  };
  for (const Own& o : owners) {
    auto r = Pair(Code(), o.client, o.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << o.client << ": " << r->body;
  }
}

// The code is for the user to read and type: health gives it to the user's own
// programs, the agent's own page and the start-up list's apps, never to another page of
// this computer, to "null", or to an origin trusted only because it once paired.
TEST_F(Pairing, OnlyTheUsersOwnAppsReadTheCode) {
  StartAgent();
  ASSERT_EQ(Pair(Code(), "paired", "Origin: https://paired.example\r\n")->status, 201);
  struct Case {
    std::string origin;
    bool code;
  } cases[] = {
      {"", true},
      {"http://127.0.0.1:" + std::to_string(agent_->port()), true},
      {"http://localhost:" + std::to_string(agent_->port()), true},
      {"http://localhost:5173", true},
      {"http://localhost:3000", false},
      {"http://127.0.0.1:" + std::to_string(agent_->port() + 1), false},
      {"null", false},
      {"https://paired.example", false},
  };
  for (const Case& c : cases) {
    auto r = Request(agent_->port(), "GET", "/v1/health",
                     c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).contains("pairingCode"), c.code) << c.origin;
  }
}

// Pairing trusts the origin it is given: only a web page's own origin is one.
TEST_F(Pairing, PairingNeedsAWebOrigin) {
  StartAgent();
  struct Case {
    std::string header;  // Origin header ("" none)
    std::string body_origin;
  } cases[] = {
      {"null", ""},         {"", "null"},    {"", "lan:kiosk"}, {"", "http://shop.example/path"},
      {"", "shop.example"}, {"file://", ""},
  };
  const std::string code = Code();
  for (const Case& c : cases) {
    json body = {{"pairingCode", code}, {"clientId", "c"}, {"origin", c.body_origin}};
    auto r = Request(agent_->port(), "POST", "/v1/pair",
                     c.header.empty() ? "" : "Origin: " + c.header + "\r\n", body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << c.header << " / " << c.body_origin;
    EXPECT_EQ(r->body, "{\"message\":\"pairing needs a web origin\"}\n");
  }
  // Nothing was paired or trusted, the code is not used up, and no attempt counted.
  EXPECT_EQ(Code(), code);
  auto config = json::parse(ReadAll(agent_->data_dir() + "/config.json"));
  EXPECT_FALSE(config.contains("clients")) << config;
  for (const auto& origin : config["allowedOrigins"]) {
    EXPECT_TRUE(origin.get<std::string>().starts_with("http")) << config;
  }
  EXPECT_EQ(Pair(code, "tray")->status, 201);
}

// A pairing without an origin records "lan:" and the client id, and trusts no origin.
TEST_F(Pairing, LanOriginIsRecordedButNotTrusted) {
  StartAgent();
  auto r = Pair(Code(), "kiosk");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201);
  auto config = json::parse(ReadAll(agent_->data_dir() + "/config.json"));
  EXPECT_EQ(config["clients"]["kiosk"]["origin"], "lan:kiosk");
  auto origins = config["allowedOrigins"];
  EXPECT_EQ(std::find(origins.begin(), origins.end(), "lan:kiosk"), origins.end()) << config;
}

// The attack: unpairing left the origin trusted, so its page read the code again and
// paired itself without the user.
TEST_F(Pairing, UnpairingRevokesTheOrigin) {
  StartAgent();
  const std::string shop = "Origin: https://shop.example\r\n";
  auto paired = Pair(Code(), "shop", shop);
  ASSERT_TRUE(paired && paired->status == 201);
  const std::string token = json::parse(paired->body)["token"];
  auto printers = [&] { return Request(agent_->port(), "GET", "/v1/printers", shop)->status; };
  EXPECT_NE(printers(), 403);  // trusted while paired (401 without its token)
  ASSERT_EQ(Unpair("Bearer " + token)->status, 200);

  EXPECT_EQ(printers(), 403);
  auto health = Request(agent_->port(), "GET", "/v1/health", shop);
  ASSERT_TRUE(health);
  EXPECT_FALSE(json::parse(health->body).contains("pairingCode"));
  auto config = json::parse(ReadAll(agent_->data_dir() + "/config.json"));
  auto origins = config.value("allowedOrigins", json::array());
  EXPECT_EQ(std::find(origins.begin(), origins.end(), "https://shop.example"), origins.end());
  // Pairing again takes the code from the user, as the first time.
  auto again = Pair(Code(), "shop", shop);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
  EXPECT_NE(printers(), 403);
}

// A config.json of the previous release that trusted "null" (one pairing from a
// sandboxed frame) and the origin of an app unpaired long ago: mended at start.
TEST_F(Pairing, AnOldConfigIsMendedAtStart) {
  const std::string dir = home_.path() + "/.config/Plovex/PrintAgent";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config.json") << R"({
  "tokenHash": "5e0a3b1f6c1e27d2a5f9d0d2b6a6c0f8f3e0d7f4a1d93f1a2b3c4d5e6f708192",
  "clientId": "frame",
  "clients": {
    "frame": {
      "tokenHash": "5e0a3b1f6c1e27d2a5f9d0d2b6a6c0f8f3e0d7f4a1d93f1a2b3c4d5e6f708192",
      "origin": "null",
      "pairedAt": "2025-03-04T10:15:30+01:00"
    }
  },
  "allowedOrigins": [
    "http://localhost:5173",
    "null",
    "https://stale.example"
  ],
  "pairingCode": "123456",
  "fleet": {}
})";
  StartAgent();
  for (const std::string origin : {"null", "https://stale.example"}) {
    auto r = Request(agent_->port(), "GET", "/v1/printers", "Origin: " + origin + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << origin;
    auto health = Request(agent_->port(), "GET", "/v1/health", "Origin: " + origin + "\r\n");
    ASSERT_TRUE(health);
    EXPECT_FALSE(json::parse(health->body).contains("pairingCode")) << origin;
  }
  auto config = json::parse(ReadAll(dir + "/config.json"));
  EXPECT_EQ(config["allowedOrigins"], json::array({"http://localhost:5173"})) << config;
  EXPECT_TRUE(config["clients"].contains("frame"));  // its pairing stays; its origin does not
  EXPECT_EQ(config["pairingCode"], "123456");
}

// The token is trimmed when it is read from the environment. The 500 shows that it passed the
// authorization check and failed only at the store, which has no pairing for it; a token that
// differs in the case of one letter stops at 401.
TEST_F(Pairing, FixedTokenReplacesPairing) {
  StartAgent({{"PLOVEX_AGENT_TOKEN", " fixed-secret "}});
  auto r = Unpair("Bearer fixed-secret");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"message\":\"pairing not found\"}\n");
  auto wrong = Unpair("Bearer fixed-secreT");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

TEST_F(Pairing, DamagedConfigMeansNoPairingButTheAgentServes) {
  // The path is spelled out because the agent object, which knows its data directory, is not
  // created until StartAgent, and the damaged file has to be there before that.
  std::filesystem::create_directories(home_.path() + "/.config/Plovex/PrintAgent");
  std::string path = home_.path() + "/.config/Plovex/PrintAgent/config.json";
  std::ofstream(path) << "{not json";
  StartAgent();
  auto r = Pair("123456", "c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"message\":\"pairing is unavailable\"}\n");
  // The agent must leave the damaged file as it found it, not replace it with a fresh config.
  EXPECT_EQ(ReadAll(path), "{not json");
  EXPECT_NE(agent_->Stderr().find("config store unavailable: "), std::string::npos);
}

TEST_F(Pairing, RebindingHostsAreRefused) {
  StartAgent();
  char self[256] = {};
  gethostname(self, sizeof self - 1);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"evil.example", 403},
      {"evil.example:" + std::to_string(agent_->port()), 403},
      {"localhost.evil.example", 403},
      {"localhost:9419", 200},
      {"app.localhost", 200},
      {"127.0.0.1:9419", 200},
      {"[::1]:9419", 200},
      {"192.0.2.10", 200},
      {std::string(self), 200},
      // The mDNS name: any host of the network can answer it to a page here.
      {std::string(self) + ".local:9419", 403},
  };
  for (const auto& c : cases) {
    HttpConnection conn("127.0.0.1", agent_->port());
    conn.Send("GET /v1/pairings HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r->body, "{\"message\":\"host not allowed\"}\n");
    }
  }
}

}  // namespace
}  // namespace plovex::testing
