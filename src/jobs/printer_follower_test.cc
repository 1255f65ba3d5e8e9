#include "jobs/printer_follower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/eventually.h"
#include "testing/fake_ipp_client.h"
#include "testing/temp_dir.h"

namespace plovex::jobs {
namespace {

using testing::Eventually;

using std::chrono::milliseconds;

// A store holding one completed job per id, handed to queue "Office" as job `job_id`.
struct Fixture {
  // Declared before the store and so destroyed after it: the job file has its directory for as
  // long as the store exists.
  testing::TempDir dir;
  std::unique_ptr<JobStore> store;
  std::shared_ptr<testing::FakeIppClient> ipp = std::make_shared<testing::FakeIppClient>();

  Fixture() {
    auto opened = NewJobStore(dir.Sub("jobs.json"));
    store = std::move(opened).value();
  }

  // Creates the job, moves it to "processing", then to "completed" with a printer side still
  // "pending". Each Update is given the new record and the status that the step before it left in
  // the store.
  void AddHanded(const std::string& id, int64_t job_id,
                 SystemTime since = std::chrono::system_clock::now()) {
    Job job;
    job.id = id;
    job.client_id = "c";
    job.destination = "system";
    job.content_type = "pdf";
    // Base64 of the three bytes "%PD", which the retry test reads back as the document.
    job.payload_base64 = "JVBE";
    auto created = store->Create(job);
    JobRecord r = created.record;
    r.status.state = "processing";
    r.status.updated_at = std::chrono::system_clock::now();
    ASSERT_TRUE(store->Update(r, created.record.status).ok());
    // Copied before r.status changes, because the second Update needs the status as stored, not
    // the new one.
    JobStatus seen = r.status;
    r.status.state = "completed";
    r.status.updated_at += std::chrono::nanoseconds(1);
    PrinterSide side;
    side.queue = "Office";
    side.job_id = job_id;
    side.state = "pending";
    // The hand-over time, from which max_follow counts; a test passes an earlier one to make a job
    // too old to follow.
    side.since = side.updated_at = since;
    r.printer = side;
    ASSERT_TRUE(store->Update(r, seen).ok());
  }
};

// Only the poll interval is shortened. The limits stay at 24 hours and one minute, so within a
// test neither ends the following of a newly handed job.
PrinterFollower::Options Fast() {
  PrinterFollower::Options o;
  o.poll_interval = milliseconds(20);
  return o;
}

TEST(PrinterFollowerTest, FollowsUntilTheEndAndThenStopsPolling) {
  Fixture f;
  f.AddHanded("a", 7);
  f.ipp->SetJob(7, "processing", {"job-printing"});
  // Declared after the fixture, so it is destroyed first and its poller has stopped before the
  // store goes.
  PrinterFollower follower(f.store.get(), f.ipp, Fast());
  follower.Follow("a");
  EXPECT_TRUE(Eventually([&] { return f.store->PrinterOf("a")->state == "processing"; }));
  EXPECT_EQ(f.store->PrinterOf("a")->reasons, std::vector<std::string>{"job-printing"});
  // Until the printer side ends, the document stays for a retry.
  EXPECT_TRUE(f.store->ReadDocument("a").ok());

  f.ipp->SetJob(7, "completed", {"job-completed-successfully"});
  // The state is stored before the job is dropped, so once nothing is followed the final values
  // can be checked without waiting.
  EXPECT_TRUE(Eventually([&] { return follower.followed() == 0; }));
  EXPECT_EQ(f.store->PrinterOf("a")->state, "completed");
  EXPECT_TRUE(f.store->ReadDocument("a").status().Is(Code::kNotFound));
  // Nothing followed: no more rounds.
  const uint64_t polls = follower.polls();
  // Ten poll intervals of 20 ms: a poller that was still running would have raised the count.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(follower.polls(), polls);

  // Kept across a restart of the store.
  auto reopened = NewJobStore(f.dir.Sub("jobs.json"));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->PrinterOf("a"), f.store->PrinterOf("a"));
}

TEST(PrinterFollowerTest, UnreachableOrUnknownChangesNothingAndOldJobsStop) {
  Fixture f;
  // One hour past the default max_follow of 24 hours.
  f.AddHanded("old", 1, std::chrono::system_clock::now() - std::chrono::hours(25));
  f.AddHanded("new", 2);
  f.ipp->SetReachable(false);
  PrinterFollower follower(f.store.get(), f.ipp, Fast());
  follower.Resume();
  // Rounds never overlap, so by the third call earlier rounds have ended and the old job has been
  // dropped, even though no call was answered.
  EXPECT_TRUE(Eventually([&] { return f.ipp->get_jobs_calls() >= 3; }));
  // The old one is no longer followed and keeps its last values.
  EXPECT_EQ(follower.followed(), 1);
  EXPECT_EQ(f.store->PrinterOf("old")->state, "pending");
  EXPECT_EQ(f.store->PrinterOf("new")->state, "pending");
  f.ipp->SetReachable(true);
  f.ipp->SetJob(2, "aborted", {"aborted-by-system"});
  EXPECT_TRUE(Eventually([&] { return follower.followed() == 0; }));
  EXPECT_EQ(f.store->PrinterOf("new")->state, "aborted");
  EXPECT_EQ(f.store->PrinterOf("old")->state, "pending");
}

// A scheduler that forgot a job (queue deleted, history purged, restarted without it)
// is not asked about it forever: after a while its printer side ends "aborted" with
// "job-gone", and the job can be retried or cancelled (the record alone).
TEST(PrinterFollowerTest, AJobTheSchedulerKeepsNotKnowingEndsGone) {
  Fixture f;
  f.AddHanded("forgotten", 3);
  f.AddHanded("also-forgotten", 5);
  f.AddHanded("known", 4);
  f.ipp->SetJob(4, "processing", {});
  PrinterFollower::Options o = Fast();
  o.max_unknown = milliseconds(150);
  PrinterFollower follower(f.store.get(), f.ipp, o);
  follower.Resume();
  EXPECT_TRUE(Eventually([&] { return follower.followed() == 1; }));
  for (const char* id : {"forgotten", "also-forgotten"}) {
    EXPECT_EQ(f.store->PrinterOf(id)->state, "aborted") << id;
    EXPECT_EQ(f.store->PrinterOf(id)->reasons, std::vector<std::string>{"job-gone"}) << id;
  }
  EXPECT_EQ(f.store->PrinterOf("known")->state, "processing");
  auto cancelled = f.store->Cancel("forgotten");
  ASSERT_TRUE(cancelled.ok()) << cancelled.status().message();
  EXPECT_EQ(cancelled->status.state, "cancelled");
  auto retried = f.store->Retry("also-forgotten");
  ASSERT_TRUE(retried.ok()) << retried.status().message();
  EXPECT_EQ(retried->status.state, "queued");
  // The known job is still followed to its end.
  f.ipp->SetJob(4, "completed", {});
  EXPECT_TRUE(Eventually([&] { return follower.followed() == 0; }));
  EXPECT_EQ(f.store->PrinterOf("known")->state, "completed");
}

// What one read of the job in its queue makes of the printer side.
TEST(ApplyJobStateTest, ReadsStateQueueMessageAndRefusals) {
  const SystemTime before = SystemTime(std::chrono::seconds(100));
  const SystemTime now = SystemTime(std::chrono::seconds(200));
  PrinterSide side;
  side.queue = "Office";
  side.job_id = 7;
  side.state = "processing";
  side.reasons = {"job-printing"};
  side.updated_at = side.since = before;
  PrinterSide refusing = side;
  refusing.reasons = {"document-format-error"};
  struct Case {
    const char* what;
    PrinterSide side;
    printer::JobAttributes got;
    std::string state;
    std::vector<std::string> reasons;
    std::string queue;
    std::string message;
    bool moved;  // updatedAt is now
  };
  const Case cases[] = {
      {"unchanged",
       side,
       {7, "processing", {"job-printing"}, true, "", ""},
       "processing",
       {"job-printing"},
       "Office",
       "",
       false},
      {"message alone",
       side,
       {7, "processing", {"job-printing"}, true, "", "Out of paper."},
       "processing",
       {"job-printing"},
       "Office",
       "Out of paper.",
       false},
      {"moved to another queue",
       side,
       {7, "pending", {}, true, "Back office", ""},
       "pending",
       {},
       "Back office",
       "",
       true},
      {"completed",
       side,
       {7, "completed", {"job-completed-successfully"}, true, "", ""},
       "completed",
       {"job-completed-successfully"},
       "Office",
       "",
       true},
      {"refused at the end",
       side,
       {7, "completed", {"document-unprintable-error"}, true, "", ""},
       "aborted",
       {"document-unprintable-error"},
       "Office",
       "",
       true},
      {"refused on the way",
       refusing,
       {7, "completed", {"processing-to-stop-point"}, true, "", ""},
       "aborted",
       {"processing-to-stop-point", "document-format-error"},
       "Office",
       "",
       true},
      {"impressions say nothing",
       side,
       {7, "completed", {"processing-to-stop-point"}, true, "", ""},
       "completed",
       {"processing-to-stop-point"},
       "Office",
       "",
       true},
      {"aborted stays aborted",
       refusing,
       {7, "aborted", {"aborted-by-system"}, true, "", ""},
       "aborted",
       {"aborted-by-system"},
       "Office",
       "",
       true},
  };
  for (const Case& c : cases) {
    const PrinterSide next = ApplyJobState(c.side, c.got, now);
    EXPECT_EQ(next.state, c.state) << c.what;
    EXPECT_EQ(next.reasons, c.reasons) << c.what;
    EXPECT_EQ(next.queue, c.queue) << c.what;
    EXPECT_EQ(next.message, c.message) << c.what;
    EXPECT_EQ(next.updated_at, c.moved ? now : before) << c.what;
    EXPECT_EQ(next.job_id, 7) << c.what;
    EXPECT_EQ(next.since, before) << c.what;
  }
}

// A job moved to another queue (lpmove) is followed there, and its message shown.
TEST(PrinterFollowerTest, FollowsAMovedJobIntoItsNewQueue) {
  Fixture f;
  f.AddHanded("m", 9);
  printer::JobAttributes moved{9, "processing", {"job-printing"}, true, "Back", "Warming up."};
  f.ipp->SetJob(moved);
  PrinterFollower follower(f.store.get(), f.ipp, Fast());
  follower.Follow("m");
  EXPECT_TRUE(Eventually([&] { return f.store->PrinterOf("m")->queue == "Back"; }));
  EXPECT_EQ(f.store->PrinterOf("m")->message, "Warming up.");
  f.ipp->SetJob(9, "completed", {});
  EXPECT_TRUE(Eventually([&] { return f.store->PrinterOf("m")->state == "completed"; }));
}

TEST(PrinterFollowerTest, CompletedJobsCancelAndRetryOnlyByTheirPrinterSide) {
  Fixture f;
  f.AddHanded("open", 1);
  f.AddHanded("gone", 2);
  // Printer side not ended: cancellable, not retryable.
  EXPECT_FALSE(f.store->Retry("open").ok());
  auto cancelled = f.store->Cancel("open");
  ASSERT_TRUE(cancelled.ok());
  // The job's own status is spelled "cancelled", while a printer side ends as "canceled".
  EXPECT_EQ(cancelled->status.state, "cancelled");

  // A copy of the stored side: queue and times stay valid while the state is changed, and it is
  // used again for "done" below with another job id.
  PrinterSide side = *f.store->PrinterOf("gone");
  side.state = "aborted";
  ASSERT_TRUE(f.store->SetPrinterSides({{"gone", side}}).ok());
  EXPECT_EQ(f.store->Cancel("gone").status().message(), kErrAlreadyFinished);
  auto retried = f.store->Retry("gone");
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->status.state, "queued");
  EXPECT_FALSE(retried->printer.has_value());
  EXPECT_EQ(*f.store->ReadDocument("gone"), "%PD");  // its document, for the new run
  EXPECT_FALSE(f.store->PrinterOf("gone").has_value());

  side.state = "completed";
  f.AddHanded("done", 3);
  side.job_id = 3;
  ASSERT_TRUE(f.store->SetPrinterSides({{"done", side}}).ok());
  // A completed printer side is final for both operations, whereas the aborted one above refused
  // only the cancel.
  EXPECT_EQ(f.store->Cancel("done").status().message(), kErrAlreadyFinished);
  EXPECT_EQ(f.store->Retry("done").status().message(), kErrCannotRetry);
}

}  // namespace
}  // namespace plovex::jobs
