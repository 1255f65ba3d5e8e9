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

struct SequenceCase {
  const char* name;
  std::vector<Poll> polls;
};

class HealthMonitorTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(HealthMonitorTest, Sequence) {
  HealthMonitor monitor;
  int i = 0;
  for (const Poll& p : GetParam().polls) {
    std::optional<json::Value> doc;
    if (p.body != nullptr) doc = ParseHealthBody(p.body);
    PollOutcome out = monitor.Apply(doc, p.running);
    SCOPED_TRACE(testing::Message() << "poll " << i++);
    EXPECT_EQ(out.notification ? out.notification->title : "", p.notification);
    EXPECT_EQ(out.start_agent, p.start);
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
const char kJobFailed[] = "Print job failed";

// clang-format off
const SequenceCase kSequences[] = {
  {"StartingAgentIsNotStartedTwice", {{nullptr, true, "", false}, {nullptr, true, "", false}}},
  {"DeadAgentAtLaunchStartsWithoutNotification",
   {{nullptr, false, "", true}, {nullptr, false, "", true}}},
  {"KilledAgentNotifiesOnceAndRestarts",
   {{kFailed0, true, "", false}, {nullptr, false, kUnavailable, true},
    {nullptr, true, "", false}, {nullptr, false, "", true}, {kFailed0, true, "", false},
    {nullptr, true, kUnavailable, false}}},
  {"FailuresPresentAtLaunchAreNotNotified", {{kFailed3, true, "", false}, {kFailed3, true, "", false}}},
  {"RiseNotifiesOnceFallIsQuiet",
   {{kFailed1, true, "", false}, {kFailed3, true, kJobFailed, false}, {kFailed2, true, "", false},
    {kFailed3, true, kJobFailed, false}}},
  {"RiseWhileUnreachableIsNotNotified",
   {{kFailed1, true, "", false}, {nullptr, true, kUnavailable, false},
    {kFailed3, true, "", false}, {kFailed3, true, "", false}}},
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
  EXPECT_EQ(
      *failed.notification,
      (Notification{"Print job failed", "Open the Print Agent page to review and retry the job."}));
  auto gone = m.Apply(std::nullopt, false);
  ASSERT_TRUE(gone.notification);
  EXPECT_EQ(*gone.notification, (Notification{"Print Agent unavailable",
                                              "The local print service stopped responding."}));
}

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
  EXPECT_EQ(out.lines.status, "Running \u00b7 2.4.0");
}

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
