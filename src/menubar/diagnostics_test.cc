/*
 * Feeds literal health and support bodies, with a fixed time and made-up facts, through
 * BuildDiagnostics, AddSupport and EncodeDiagnostics. Expected and actual JSON are compared as
 * parsed values, so whitespace and key order do not decide the result; the encoding test is where
 * the layout of the text itself matters.
 */
#include "menubar/diagnostics.h"

#include <gtest/gtest.h>

namespace plovex::menubar {
namespace {

TEST(DiagnosticsTest, ExactlyFourKeys) {
  // The 987 milliseconds show that the time is cut, not rounded: the expected stamp ends in
  // 43:11Z, not 43:12Z.
  SystemTime now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                   std::chrono::hours{13} + std::chrono::minutes{43} + std::chrono::seconds{11} +
                   std::chrono::milliseconds{987};
  json::Value d = BuildDiagnostics(R"({"status":"ok","version":"2.3.25","queue":{"failed":1}})",
                                   now, {"Debian GNU/Linux 12 (bookworm)", "/usr/bin/app"});
  ASSERT_TRUE(d.is_object());
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Both lists are sorted before the comparison, so the check does not depend on the order in
  // which the object yields its keys.
  std::sort(keys.begin(), keys.end());
#ifdef __APPLE__
  const char* os_key = "macOSVersion";
#else
  // The key is spelled out instead of using kOsVersionKey, so a changed constant fails here.
  const char* os_key = "osVersion";
#endif
  std::vector<std::string> want = {"applicationPath", "generatedAt", "health", os_key};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(d["generatedAt"], "2026-12-16T13:43:11Z");
  EXPECT_EQ(d["health"]["version"], "2.3.25");
  EXPECT_EQ(d["health"]["queue"]["failed"], 1);
  EXPECT_EQ(d[os_key], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(d["applicationPath"], "/usr/bin/app");
}

TEST(DiagnosticsTest, HealthAsReceivedOrEmptyObject) {
  struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"", "{}"},
      {"garbage", "{}"},
      {"{\"a\":", "{}"},
      {R"({"message":"not found"})", R"({"message":"not found"})"},
      {"[1,2]", "[1,2]"},
      {R"({"pairingCode":"123456","paired":false})",
       R"x({"pairingCode":"(redacted)","paired":false})x"},
  };
  // The cut-off body {"a": becomes {}, while the array [1,2] is kept: what counts is whether the
  // body parses, not whether it is an object.
  for (const auto& c : cases) {
    json::Value d = BuildDiagnostics(c.body, SystemTime{}, {});
    EXPECT_EQ(d["health"], json::Value::parse(c.want)) << c.body;
  }
}

TEST(DiagnosticsTest, SupportAddsLogAndFailedJobs) {
  struct {
    const char* body;
    const char* log;
    const char* failed;
  } cases[] = {
      {"", "[]", "[]"},
      {"not json", "[]", "[]"},
      {R"({"message":"not found"})", "[]", "[]"},
      {R"({"log":["a","b",3],"failedJobs":[{"id":"j1","printer":"front","error":"media-empty",)"
       R"("time":"2026-12-17T02:00:00Z","payload":"U0VDUkVU"},7]})",
       R"(["a","b"])",
       R"([{"id":"j1","printer":"front","error":"media-empty","time":"2026-12-17T02:00:00Z"}])"},
  };
  // In the last case the number 3 in the log, the entry 7 and the "payload" member are all
  // dropped.
  for (const auto& c : cases) {
    json::Value d = BuildDiagnostics("{}", SystemTime{}, {"os", "/p"});
    AddSupport(d, c.body);
    EXPECT_EQ(d.size(), 6u) << c.body;
    EXPECT_EQ(d["log"], json::Value::parse(c.log)) << c.body;
    EXPECT_EQ(d["failedJobs"], json::Value::parse(c.failed)) << c.body;
  }
}

TEST(DiagnosticsTest, EncodedIndentedAndParsable) {
  json::Value d = BuildDiagnostics(R"({"a":"<b>"})", SystemTime{}, {"os", "/p"});
  std::string text = EncodeDiagnostics(d);
  // The nested key sits at four spaces, two for each level.
  EXPECT_NE(text.find("\n  \"health\": {\n    \"a\""), std::string::npos) << text;
  EXPECT_EQ(json::Value::parse(text), d);
  EXPECT_EQ(d["generatedAt"], "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace plovex::menubar
