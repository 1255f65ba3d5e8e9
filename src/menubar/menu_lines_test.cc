#include "menubar/menu_lines.h"

#include <gtest/gtest.h>

namespace plovex::menubar {
namespace {

// One row of the table: `document` is the body and `want` holds all four lines. `name` becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct LinesCase {
  const char* name;
  const char* document;
  MenuLines want;
};

// Adds nothing to the base class but the parameter type; the rows come from kLinesCases through
// the instantiation below the table.
class ReadHealthTest : public ::testing::TestWithParam<LinesCase> {};

// Runs once per row. HugeCounts shows the two readings side by side: "clientCount" 1e300 is
// counted and clamps to 9223372036854775807, while "printerCount" 18446744073709551615 is only
// shown and keeps its digits.
TEST_P(ReadHealthTest, Lines) {
  const LinesCase& c = GetParam();
  auto doc = ParseHealthBody(c.document);
  // An ASSERT, since the next line dereferences `doc` and must not run on an empty optional.
  ASSERT_TRUE(doc.has_value()) << c.document;
  EXPECT_EQ(ReadHealth(*doc).lines, c.want);
}

// clang-format off
const LinesCase kLinesCases[] = {
  {"AgentAnswer",
   R"({"agent":"plovex-print-agent","clientCount":0,"paired":false,"pairingCode":"123456",
       "queue":{"total":3,"queued":1,"processing":0,"completed":1,"failed":1,"cancelled":0},
       "printerCount":2,"status":"ok","version":"2.3.25"})",
   {"Running \u00b7 2.3.25", "Pairing code: 123456", "Printers: 2",
    "Queue: 1 queued \u00b7 1 failed"}},
  {"ClientsPaired", R"({"version":"2.3.25","pairingCode":"654321","clientCount":3})",
   {"Running \u00b7 2.3.25", "Pairing code: 654321 \u00b7 3 paired",
    "Printers: Open page to view", "Queue: Open page to view"}},
  {"OneClient", R"({"pairingCode":"000001","clientCount":1})",
   {"Running", "Pairing code: 000001 \u00b7 1 paired", "Printers: Open page to view",
    "Queue: Open page to view"}},
  {"NoCodePaired", R"({"paired":true,"clientCount":2})",
   {"Running", "Pairing: Paired", "Printers: Open page to view", "Queue: Open page to view"}},
  {"EmptyCodePaired", R"({"pairingCode":"","paired":true})",
   {"Running", "Pairing: Paired", "Printers: Open page to view", "Queue: Open page to view"}},
  {"NoCodeNotPaired", R"({"paired":false})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: Open page to view"}},
  {"ErrorBody", R"({"message":"not found"})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: Open page to view"}},
  {"EmptyVersion", R"({"version":"","printerCount":0})",
   {"Running", "Pairing: Ready", "Printers: 0", "Queue: Open page to view"}},
  // Another program answers in the agent's place: said instead of "Running".
  {"PortHeldByAnotherProgram",
   R"({"version":"2.3.25","lanShareBlocked":"Another program is using port 9419 on this network"})",
   {"Another program is using port 9419 on this network", "Pairing: Ready",
    "Printers: Open page to view", "Queue: Open page to view"}},
  {"QueueOnlyQueued", R"({"queue":{"queued":2}})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: 2 queued \u00b7 0 failed"}},
  {"QueueEmptyObject", R"({"queue":{}})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: 0 queued \u00b7 0 failed"}},
  // The agent's count of jobs that ended without printing, as the notification counts.
  {"OneNeedsAttention", R"({"queue":{"queued":2,"failed":5},"attention":{"failedJobs":1}})",
   {"Running", "Pairing: Ready", "Printers: Open page to view",
    "Queue: 2 queued \u00b7 1 needs attention"}},
  {"SomeNeedAttention", R"({"queue":{"queued":0,"failed":0},"attention":{"failedJobs":3}})",
   {"Running", "Pairing: Ready", "Printers: Open page to view",
    "Queue: 0 queued \u00b7 3 need attention"}},
  {"NoneNeedsAttention", R"({"queue":{"queued":4,"failed":2},"attention":{"failedJobs":0}})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: 4 queued"}},
  // Values of unexpected types: shown when they have a plain text form, else absent.
  {"NullsAreAbsent",
   R"({"version":null,"pairingCode":null,"printerCount":null,"queue":null,"paired":null})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: Open page to view"}},
  {"VersionNotText", R"({"version":2,"paired":"yes"})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: Open page to view"}},
  {"NumericCodeAndTextCount", R"({"pairingCode":123456,"clientCount":"3"})",
   {"Running", "Pairing code: 123456", "Printers: Open page to view", "Queue: Open page to view"}},
  {"FloatCounts", R"({"printerCount":2.0,"queue":{"queued":1.5,"failed":3.0}})",
   {"Running", "Pairing: Ready", "Printers: 2", "Queue: 1.5 queued \u00b7 3 failed"}},
  {"TextCounts", R"({"printerCount":"many","queue":{"queued":"x","failed":true}})",
   {"Running", "Pairing: Ready", "Printers: many", "Queue: x queued \u00b7 0 failed"}},
  {"ObjectCounts", R"({"printerCount":{"a":1},"queue":[1,2]})",
   {"Running", "Pairing: Ready", "Printers: Open page to view", "Queue: Open page to view"}},
  {"HugeCounts", R"({"printerCount":18446744073709551615,"clientCount":1e300,"pairingCode":"1"})",
   {"Running", "Pairing code: 1 \u00b7 9223372036854775807 paired",
    "Printers: 18446744073709551615", "Queue: Open page to view"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Documents, ReadHealthTest, ::testing::ValuesIn(kLinesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the fields that the line table does not compare. A fraction is cut (2.9 gives 2), the
// text "9" counts as 0, a negative count passes through as -2, and a "failed" outside "queue" is
// not looked at. Being a plain TEST, it runs once and takes no row.
TEST(ReadHealthTest, VersionAndFailedCount) {
  struct {
    const char* document;
    std::optional<std::string> version;
    int64_t failed;
  } cases[] = {
      {R"({"version":"2.3.25","queue":{"failed":4}})", "2.3.25", 4},
      {R"({"version":"","queue":{"failed":-2}})", std::nullopt, -2},
      {R"({"queue":{"queued":7}})", std::nullopt, 0},
      {R"({"queue":{"failed":"9"}})", std::nullopt, 0},
      {R"({"queue":{"failed":2.9}})", std::nullopt, 2},
      {R"({"failed":5})", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Dereferences without a check, so a body added above must be a JSON object. The parsed
    // document is a temporary that is gone after this statement; that is fine because a
    // HealthReading holds its own strings and numbers.
    auto reading = ReadHealth(*ParseHealthBody(c.document));
    EXPECT_EQ(reading.version, c.version) << c.document;
    EXPECT_EQ(reading.failed_count, c.failed) << c.document;
  }
}

// The "pad" body is valid JSON, 10 bytes over the limit (8 before the padding, 2 after), so only
// the size check can refuse it. The 100000 brackets stay below the limit and reach the parser,
// which must refuse deep nesting without crashing. "{} {}" fails for the content after the first
// value, and \xff because it is not valid UTF-8.
TEST(ParseHealthBodyTest, OnlyJsonObjectsAreDocuments) {
  struct {
    std::string body;
    bool document;
  } cases[] = {
      {"{}", true},
      {R"({"status":"ok"})", true},
      {" {\"a\":1}\n", true},
      {"", false},
      {"not json", false},
      {"<html>502 Bad Gateway</html>", false},
      {"{\"a\":", false},
      {"{} {}", false},
      {"[]", false},
      {"\"ok\"", false},
      {"42", false},
      {"null", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"pad\":\"" + std::string(kMaxHealthBodyBytes, 'x') + "\"}", false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    // Cutting the body to 40 characters keeps a failure message readable for the megabyte-sized
    // row.
    EXPECT_EQ(ParseHealthBody(c.body).has_value(), c.document) << c.body.substr(0, 40);
  }
}

// The parentheses around each MenuLines are needed: without them the macro would take the commas
// between the braces as separators of its own arguments.
TEST(MenuLinesTest, FixedLines) {
  EXPECT_EQ(CheckingLines(), (MenuLines{"Starting\u2026", "Pairing: Checking\u2026",
                                        "Printers: Checking\u2026", "Queue: Checking\u2026"}));
  EXPECT_EQ(UnavailableLines(), (MenuLines{"Agent unavailable", "Pairing: Unavailable",
                                           "Printers: Unavailable", "Queue: Unavailable"}));
}

}  // namespace
}  // namespace plovex::menubar
