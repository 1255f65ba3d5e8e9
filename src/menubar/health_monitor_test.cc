#include "menubar/health_monitor.h"

#include <gtest/gtest.h>

namespace plovex::menubar {
namespace {

// One poll of a sequence: a health body (nullptr: no document) and the agent
// process's state, with the expected notification title ("" for none) and start.
struct Poll {
  const char* body;
  bool running;
  const char* notification;
  bool start;
};

// The name becomes the suffix of the generated test's name, so it must be unique within the table
// and contain only characters that are valid there.
struct SequenceCase {
  const char* name;
  std::vector<Poll> polls;
};

class HealthMonitorTest : public ::testing::TestWithParam<SequenceCase> {};

// One monitor lives through the whole sequence, because nearly every expectation depends on what
// earlier polls left behind. A failure reports the zero-based poll index through SCOPED_TRACE.
TEST_P(HealthMonitorTest, Sequence) {
  HealthMonitor monitor;
  int i = 0;
  for (const Poll& p : GetParam().polls) {
    std::optional<json::Value> doc;
    if (p.body != nullptr) doc = ParseHealthBody(p.body);
    PollOutcome out = monitor.Apply(doc, p.running);
    SCOPED_TRACE(testing::Message() << "poll " << i++);
    // A missing notification is mapped to the empty string, so the expectation "" also fails when
    // an unexpected title appears.
    EXPECT_EQ(out.notification ? out.notification->title : "", p.notification);
    EXPECT_EQ(out.start_agent, p.start);
    // Having a document is all that counts as healthy: the error body {"message":"not found"}
    // qualifies, and the next poll with one failed job is then a rise from 0 to 1.
    EXPECT_EQ(monitor.was_healthy(), doc.has_value());
    if (!doc) {
      EXPECT_EQ(out.lines, UnavailableLines());
    }
  }
}

const char kFailed0[] = R"({"queue":{"failed":0}})";
const char kFailed1[] = R"({"queue":{"failed":1}})";
const char kFailed2[] = R"({"queue":{"failed":2}})";
const char kFailed3[] = R"({"queue":{"failed":3}})";
const char kUnavailable[] = "Print Agent unavailable";
const char kJobFailed[] = "Print job not printed";
const char kRunningAgain[] = "Print Agent is running again";
const char kAttention[] = "Printer needs attention";
const char kFrontOut[] =
    R"({"attention":{"failedJobs":0,"printers":[{"id":"front","name":"Front Desk","reasons":["media-empty-error"],"words":"Out of paper"}]}})";
// "back" without the agent's words: its first reason as it is.
const char kBothOut[] =
    R"({"attention":{"failedJobs":0,"printers":[{"id":"front","name":"Front Desk","reasons":["media-empty-error"],"words":"Out of paper"},{"id":"back","reasons":["paused"]}]}})";
const char kNoneOut[] = R"({"attention":{"failedJobs":0,"printers":[]}})";
const char kFrontOutAndFailed[] =
    R"({"attention":{"failedJobs":1,"printers":[{"id":"front","name":"Front Desk","reasons":["media-jam"],"words":"Paper jam"}]}})";

// clang-format off
const SequenceCase kSequences[] = {
  {"StartingAgentIsNotStartedTwice", {{nullptr, true, "", false}, {nullptr, true, "", false}}},
  {"DeadAgentAtLaunchStartsWithoutNotification",
   {{nullptr, false, "", true}, {nullptr, false, "", true}}},
  {"KilledAgentNotifiesOnceAndRestarts",
   {{kFailed0, true, "", false}, {nullptr, false, kUnavailable, true},
    {nullptr, true, "", false}, {nullptr, false, "", true}, {kFailed0, true, kRunningAgain, false},
    {kFailed0, true, "", false}, {nullptr, true, kUnavailable, false}}},
  {"UnavailableAtLaunchIsNotFollowedByRunningAgain",
   {{nullptr, false, "", true}, {kFailed0, true, "", false}}},
  {"PrinterNotifiesOncePerEpisode",
   {{kFailed0, true, "", false}, {kFrontOut, true, kAttention, false}, {kFrontOut, true, "", false},
    {nullptr, true, kUnavailable, false}, {kFrontOut, true, kRunningAgain, false},
    {kFrontOut, true, "", false}, {kNoneOut, true, "", false}, {kFrontOut, true, kAttention, false},
    {kBothOut, true, kAttention, false}, {kBothOut, true, "", false}}},
  {"PrinterAlreadyOutAtLaunchIsNotified", {{kFrontOut, true, kAttention, false}}},
  {"PrinterWaitsWhileAJobFailureIsShown",
   {{kNoneOut, true, "", false}, {kFrontOutAndFailed, true, kJobFailed, false},
    {kFrontOutAndFailed, true, kAttention, false}, {kFrontOutAndFailed, true, "", false}}},
  {"FailuresPresentAtLaunchAreNotNotified", {{kFailed3, true, "", false}, {kFailed3, true, "", false}}},
  {"RiseNotifiesOnceFallIsQuiet",
   {{kFailed1, true, "", false}, {kFailed3, true, kJobFailed, false}, {kFailed2, true, "", false},
    {kFailed3, true, kJobFailed, false}}},
  {"RiseWhileUnreachableIsNotNotified",
   {{kFailed1, true, "", false}, {nullptr, true, kUnavailable, false},
    {kFailed3, true, kRunningAgain, false}, {kFailed3, true, "", false}}},
  {"ErrorBodyCountsAsDocument",
   {{R"({"message":"not found"})", true, "", false}, {kFailed1, true, kJobFailed, false}}},
  {"QueueMissingResetsCount",
   {{kFailed2, true, "", false}, {"{}", true, "", false}, {kFailed1, true, kJobFailed, false}}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Polls, HealthMonitorTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HealthMonitorStateTest, NotificationTexts) {
  HealthMonitor m;
  (void)m.Apply(ParseHealthBody(kFailed0), true);
  auto failed = m.Apply(ParseHealthBody(kFailed1), true);
  ASSERT_TRUE(failed.notification);
  EXPECT_EQ(*failed.notification,
            (Notification{Notification::Kind::kJobFailed, "Print job not printed",
                          "Open the Print Agent page to review and retry the job."}));
  auto gone = m.Apply(std::nullopt, false);
  ASSERT_TRUE(gone.notification);
  EXPECT_EQ(*gone.notification,
            (Notification{Notification::Kind::kUnavailable, "Print Agent unavailable",
                          "The local print service stopped responding."}));
  auto back = m.Apply(ParseHealthBody(kBothOut), true);
  ASSERT_TRUE(back.notification);
  EXPECT_EQ(*back.notification,
            (Notification{Notification::Kind::kRunningAgain, "Print Agent is running again",
                          "The local print service is answering again."}));
  auto printers = m.Apply(ParseHealthBody(kBothOut), true);
  ASSERT_TRUE(printers.notification);
  EXPECT_EQ(*printers.notification,
            (Notification{Notification::Kind::kPrinterAttention, "Printer needs attention",
                          "Out of paper: Front Desk\npaused: back"}));
}

TEST(HealthMonitorStateTest, TrayLooksAndTooltips) {
  struct Case {
    const char* body;  // nullptr: no document
    TrayLook look;
    const char* tooltip;  // after the product name's line
  } cases[] = {
      {nullptr, TrayLook::kUnavailable, "Agent not running"},
      {R"({"printerCount":2,"queue":{"failed":0}})", TrayLook::kNormal, "Ready \u00b7 2 printers"},
      {R"({"printerCount":1})", TrayLook::kNormal, "Ready \u00b7 1 printer"},
      {"{}", TrayLook::kNormal, "Ready"},
      {R"({"printerCount":2,"queue":{"failed":2}})", TrayLook::kAttention,
       "2 print jobs need attention"},
      // "attention" counts over "queue" (failed jobs retried or cancelled are gone from it).
      {R"({"queue":{"failed":2},"attention":{"failedJobs":0,"printers":[]}})", TrayLook::kNormal,
       "Ready"},
      {kFrontOutAndFailed, TrayLook::kAttention,
       "Paper jam: Front Desk\n1 print job needs attention"},
      {kBothOut, TrayLook::kAttention, "Out of paper: Front Desk\npaused: back"},
      // Entries without an id or reasons are not printers needing attention.
      {R"({"attention":{"printers":[{"name":"x","reasons":["paused"]},{"id":"y","reasons":[]},7]}})",
       TrayLook::kNormal, "Ready"},
      // Another program answers in the agent's place: a warning, never "Ready".
      {R"({"printerCount":2,"lanShareBlocked":"Another program is using port 9419 on this network"})",
       TrayLook::kAttention, "Another program is using port 9419 on this network"},
      {R"({"lanShareBlocked":"Another program is using port 9419 on this network","queue":{"failed":1}})",
       TrayLook::kAttention,
       "Another program is using port 9419 on this network\n1 print job needs attention"},
      {R"({"lanShareBlocked":""})", TrayLook::kNormal, "Ready"},
      {R"({"lanShareBlocked":5})", TrayLook::kNormal, "Ready"},
  };
  for (const Case& c : cases) {
    HealthMonitor m;
    std::optional<json::Value> doc;
    if (c.body != nullptr) doc = ParseHealthBody(c.body);
    PollOutcome out = m.Apply(doc, true);
    EXPECT_EQ(out.tray.look, c.look) << (c.body ? c.body : "none");
    EXPECT_EQ(out.tray.tooltip, std::string("Plovex Print Agent\n") + c.tooltip)
        << (c.body ? c.body : "none");
  }
}

// An empty version, a failed poll and a version that is a number must each leave 2.3.25 in place;
// the next usable string replaces it.
TEST(HealthMonitorStateTest, RunningVersionKeepsLastNonEmpty) {
  HealthMonitor m;
  EXPECT_FALSE(m.running_version());
  (void)m.Apply(ParseHealthBody(R"({"version":"2.3.25"})"), true);
  EXPECT_EQ(m.running_version(), "2.3.25");
  (void)m.Apply(ParseHealthBody(R"({"version":""})"), true);
  (void)m.Apply(std::nullopt, true);
  (void)m.Apply(ParseHealthBody(R"({"version":7})"), true);
  EXPECT_EQ(m.running_version(), "2.3.25");
  auto out = m.Apply(ParseHealthBody(R"({"version":"2.4.0"})"), true);
  EXPECT_EQ(m.running_version(), "2.4.0");
  // The menu's status line carries the version of the same document, so it changes in the same
  // poll.
  EXPECT_EQ(out.lines.status, "Running \u00b7 2.4.0");
}

// The count goes 3, 3, 1: the failed poll keeps the old value, and the next document sets it even
// though it is lower.
TEST(HealthMonitorStateTest, FailedCountFollowsDocumentsOnly) {
  HealthMonitor m;
  (void)m.Apply(ParseHealthBody(kFailed3), true);
  EXPECT_EQ(m.failed_job_count(), 3);
  (void)m.Apply(std::nullopt, true);
  EXPECT_EQ(m.failed_job_count(), 3);
  (void)m.Apply(ParseHealthBody(kFailed1), true);
  EXPECT_EQ(m.failed_job_count(), 1);
}

}  // namespace
}  // namespace plovex::menubar
