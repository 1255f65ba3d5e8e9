// Health, diagnostics and the status page on the real agent binary.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/ui_page.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "version.h"

namespace plovex::testing {
namespace {

class HealthEndpoints : public AgentTest {};

TEST_F(HealthEndpoints, HealthOnBothPaths) {
  auto agent = StartAgent();
  std::string listen = "127.0.0.1:" + std::to_string(agent->port());
  for (const char* path : {"/health", "/v1/health"}) {
    // An untrusted page may read health (the path is exempt from the origin check).
    for (std::string origin : {"", "https://evil.example"}) {
      std::string headers = origin.empty() ? "" : "Origin: " + origin + "\r\n";
      auto r = Request(agent->port(), "GET", path, headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("content-type"), "application/json");
      EXPECT_EQ(r->Header("cache-control"), "no-store");
      EXPECT_EQ(r->Header("access-control-allow-origin"), origin);
      ASSERT_FALSE(r->body.empty());
      EXPECT_EQ(r->body.back(), '\n');
      auto h = nlohmann::ordered_json::parse(r->body);
      EXPECT_EQ(h["agent"], "plovex-print-agent");
      EXPECT_EQ(h["status"], "ok");
      EXPECT_EQ(h["version"], kVersion);
      EXPECT_EQ(h["listen"], listen);
      EXPECT_EQ(h["lanHttpsPort"], "9443");
      EXPECT_EQ(h["paired"], false);
      // The code only for callers whose origin is trusted (no origin counts as trusted).
      EXPECT_EQ(h.contains("pairingCode"), origin.empty()) << origin;
      // A foreign page does not learn this computer's LAN addresses either.
      if (!origin.empty()) {
        EXPECT_TRUE(h["lanHttpURLs"].is_null());
        EXPECT_TRUE(h["lanHttpsURLs"].is_null());
      }
      if (origin.empty()) {
        auto config = nlohmann::json::parse(ReadAll(agent->data_dir() + "/config.json"));
        EXPECT_EQ(h["pairingCode"].get<std::string>(), config["pairingCode"].get<std::string>());
      }
      EXPECT_EQ(h["relay"],
                nlohmann::ordered_json::parse(R"({"active":false,"consecutiveFailures":0})"));
      // The plain listener is on 127.0.0.1: no LAN device can reach it, so no LAN
      // address of it is listed.
      EXPECT_TRUE(h["lanHttpURLs"].is_null()) << h.dump();
    }
  }
  auto head = Request(agent->port(), "HEAD", "/v1/health");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(HealthEndpoints, FixedTokenCountsAsPaired) {
  auto agent = StartAgent({{"PLOVEX_AGENT_TOKEN", "s3cret"}});
  auto r = Request(agent->port(), "GET", "/v1/health");
  ASSERT_TRUE(r);
  auto h = nlohmann::ordered_json::parse(r->body);
  // The token alone makes the agent paired: no client has paired, so the count below stays 0.
  EXPECT_EQ(h["paired"], true);
  EXPECT_EQ(h["clientCount"], 0);
}

TEST_F(HealthEndpoints, DiagnosticsNeedsTheToken) {
  auto agent = StartAgent({{"PLOVEX_AGENT_TOKEN", "s3cret"}});
  // Besides a missing and a wrong token, the last row shows that the scheme is compared with its
  // case: "bearer" is refused even with the right token.
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"", 401},
      {"Authorization: Bearer wrong\r\n", 401},
      {"Authorization: Bearer s3cret\r\n", 200},
      {"Authorization: bearer s3cret\r\n", 401},
  };
  for (const auto& c : cases) {
    auto r = Request(agent->port(), "GET", "/v1/diagnostics", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.headers;
    if (c.status == 401) {
      EXPECT_EQ(r->body, "{\"message\":\"unauthorized\"}\n");
    } else {
      auto d = nlohmann::ordered_json::parse(r->body);
      EXPECT_EQ(d["paired"], true);
      EXPECT_EQ(d["status"], "ok");
      // Only the number of checks is tested, because whether they pass depends on the printers of
      // the computer running the test.
      EXPECT_EQ(d["checks"].size(), 2u);
    }
  }
}

TEST_F(HealthEndpoints, DiagnosticsWithoutTokenButAllowUnpaired) {
  // Only the exact text "true" opens the route; "TRUE" and "1" leave it closed. The value is part
  // of the process environment, so each row needs an agent of its own.
  struct Case {
    std::string value;
    int status;
  } cases[] = {{"true", 200}, {"TRUE", 401}, {"1", 401}};
  for (const auto& c : cases) {
    auto agent = StartAgent({{"PLOVEX_AGENT_ALLOW_UNPAIRED", c.value}});
    auto r = Request(agent->port(), "GET", "/v1/diagnostics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.value;
  }
}

// The support route serves the user's own programs: loopback callers without
// "Origin"; the log tail never shows the pairing code.
TEST_F(HealthEndpoints, SupportForLocalProgramsOnly) {
  // Started without a token, so the agent is unpaired and writes its pairing code to the log at
  // start-up. Without that line the redaction would have nothing to act on.
  auto agent = StartAgent();
  auto config = nlohmann::json::parse(ReadAll(agent->data_dir() + "/config.json"));
  std::string code = config["pairingCode"].get<std::string>();
  ASSERT_FALSE(code.empty());
  auto r = Request(agent->port(), "GET", "/v1/support");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto s = nlohmann::ordered_json::parse(r->body);
  EXPECT_EQ(s["failedJobs"], nlohmann::ordered_json::array());
  ASSERT_TRUE(s["log"].is_array());
  std::string joined;
  for (const auto& line : s["log"]) joined += line.get<std::string>() + "\n";
  // This line and the next show that the start-up lines really are in the tail; otherwise the
  // missing code further down would prove nothing.
  EXPECT_NE(joined.find(" listening on http://127.0.0.1:"), std::string::npos) << joined;
  EXPECT_NE(joined.find("Pairing code: (redacted)"), std::string::npos) << joined;
  // The whole body is searched, so the code may not turn up outside the log either.
  EXPECT_EQ(r->body.find(code), std::string::npos) << r->body;

  // An "Origin" header leads to a refusal here even when it names localhost. This is stricter than
  // the health paths, which answer a foreign page with 200 and fewer fields.
  for (std::string origin : {"http://localhost:3000", "https://evil.example"}) {
    auto page = Request(agent->port(), "GET", "/v1/support", "Origin: " + origin + "\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403) << origin;
    EXPECT_EQ(page->body.find(code), std::string::npos);
  }
}

TEST_F(HealthEndpoints, StatusPage) {
  auto agent = StartAgent();
  auto r = Request(agent->port(), "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->Header("cache-control"), "no-store");
  // The page is served byte for byte as it is built into the binary.
  EXPECT_EQ(r->body, std::string(agent::UiHtml()));
  EXPECT_NE(r->body.find("<title>Plovex Print Agent</title>"), std::string::npos);
  // Self-contained: nothing loaded from elsewhere.
  for (const char* needle :
       {"<script src", "<link rel=\"stylesheet\"", "http://", "https://", "@import"}) {
    EXPECT_EQ(r->body.find(needle), std::string::npos) << needle;
  }
  // The page is reachable under "/" and not under these likely file names.
  for (const char* path : {"/index.html", "/status_page.html", "/ui"}) {
    auto other = Request(agent->port(), "GET", path);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404) << path;
  }
}

}  // namespace
}  // namespace plovex::testing
