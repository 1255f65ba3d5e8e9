#include "jobs/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "common/base64.h"
#include "testing/captured_log.h"
#include "testing/temp_dir.h"

namespace plovex::jobs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The owner of the computer: every job is its own here.
const Caller kOwner = Caller::ComputerOwner();
namespace fs = std::filesystem;

// A printing system whose Print is steered by the test: it counts prints and the
// peak number in progress, and can hold every print until released.
class FakeSystem : public printer::System {
 public:
  Result<std::vector<printer::Info>> List(const Context&) override {
    std::lock_guard lock(mu_);
    return listing_;
  }
  void SetListing(std::vector<printer::Info> listing) {
    std::lock_guard lock(mu_);
    listing_ = std::move(listing);
  }
  Status Print(const Context& ctx, const std::string& printer_id, const std::string&,
               std::string_view, int, const std::string&) override {
    int now = ++in_progress_;
    for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(mu_);
      printed_.push_back(printer_id);
    }
    Status st;
    const auto end = Clock::now() + hold_for;
    while (held && !ctx.Done() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    if (ctx.Done()) st = ctx.Err();
    if (st.ok() && fail) st = Status::Error(fail_text);
    --in_progress_;
    return st;
  }

  std::vector<std::string> printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }
  int peak() const { return peak_.load(); }

  std::atomic<bool> held{false};
  std::atomic<bool> fail{false};
  std::string fail_text = "printer on fire";  // set before the job is submitted
  Clock::duration hold_for = 1h;

 private:
  std::atomic<int> in_progress_{0}, peak_{0};
  std::mutex mu_;
  std::vector<std::string> printed_;
  std::vector<printer::Info> listing_;
};

class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rewritten at every change: the file can be read while the store runs, and a
    // save can be made to fail.
    JobStoreOptions options;
    options.small_store_bytes = 256u << 10;
    auto store = NewJobStore(dir_.path() + "/jobs.json", options);
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
    system_ = std::make_shared<FakeSystem>();
    printers_ = std::make_unique<printer::Cached>(system_, 15s);
  }
  void Start(JobRunner::Options options) {
    runner_ = std::make_unique<JobRunner>(store_.get(), printers_.get(), options);
  }
  static JobRunner::Options Fast(int pool = 4) {
    JobRunner::Options o;
    o.max_attempts_in_progress = pool;
    o.backoff_unit = 10ms;
    return o;
  }
  static jobs::Job Job(const std::string& id) {
    jobs::Job job;
    job.id = id;
    job.client_id = "c";
    job.destination = "system";
    job.printer_id = id;
    job.content_type = "escpos";
    job.payload_base64 = EncodeBase64("hello");
    return job;
  }
  std::string State(const std::string& id) {
    auto r = store_->Get(id);
    return r ? r->status.state : "";
  }
  bool WaitFor(const std::function<bool()>& done, Clock::duration timeout = 10s) {
    for (auto end = Clock::now() + timeout; Clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  testing::TempDir dir_;
  std::unique_ptr<JobStore> store_;
  std::shared_ptr<FakeSystem> system_;
  std::unique_ptr<printer::Cached> printers_;
  std::unique_ptr<JobRunner> runner_;  // declared last: destroyed before what it uses
};

// Finished jobs were purged only at start-up: a long-running agent kept them for ever.
TEST_F(JobRunnerTest, FinishedJobsArePurgedPeriodicallyWhileRunning) {
  JobRunner::Options o = Fast();
  o.purge_interval = 20ms;
  o.retention = std::chrono::milliseconds(50);
  Start(o);
  ASSERT_EQ(runner_->Submit(kOwner, Job("done")).outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(WaitFor([&] { return State("done") == "completed"; }));
  // An active job is never purged, however old.
  system_->held = true;
  ASSERT_EQ(runner_->Submit(kOwner, Job("active")).outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(WaitFor([&] { return State("active") == "processing"; }));
  ASSERT_TRUE(WaitFor([&] { return !store_->Get("done"); }));
  // Purges go on while the active job grows older than the retention.
  std::this_thread::sleep_for(o.retention + 3 * o.purge_interval);
  EXPECT_EQ(State("active"), "processing");
  system_->held = false;
}

// Jobs waiting or printing are bounded: past the bound a submission is refused with
// nothing stored, a known id still answers with its status, and room comes back as
// jobs finish.
TEST_F(JobRunnerTest, FullQueueRefusesNewJobs) {
  jobs::JobStoreOptions options;
  options.max_queued_jobs = 1;
  auto store = jobs::NewJobStore(dir_.path() + "/bounded.json", options);
  ASSERT_TRUE(store.ok());
  store_ = std::move(*store);
  Start(Fast());
  system_->held = true;
  ASSERT_EQ(runner_->Submit(kOwner, Job("a")).outcome, JobRunner::Outcome::kAccepted);
  JobRunner::Answer full = runner_->Submit(kOwner, Job("b"));
  EXPECT_EQ(full.outcome, JobRunner::Outcome::kQueueFull);
  EXPECT_EQ(full.message, "job queue is full");
  EXPECT_FALSE(store_->Get("b").has_value());
  EXPECT_EQ(runner_->Submit(kOwner, Job("a")).outcome, JobRunner::Outcome::kKnown);
  system_->held = false;
  ASSERT_TRUE(WaitFor([&] { return State("a") == "completed"; }));
  EXPECT_EQ(runner_->Submit(kOwner, Job("b")).outcome, JobRunner::Outcome::kAccepted);
}

TEST_F(JobRunnerTest, AttemptsAreBoundedAndEachDeadlineStartsWithItsAttempt) {
  JobRunner::Options o = Fast(3);
  o.attempt_timeout = 150ms;
  Start(o);
  system_->held = true;
  system_->hold_for = 40ms;  // well inside one attempt, far beyond it for 30 queued jobs
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(runner_->Submit(kOwner, Job("j" + std::to_string(i))).outcome,
              JobRunner::Outcome::kAccepted);
  }
  ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 0; }));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(State("j" + std::to_string(i)), "completed") << i;
  EXPECT_EQ(system_->printed().size(), 30u);  // no attempt timed out while queued
  EXPECT_LE(system_->peak(), 3);
}

TEST_F(JobRunnerTest, JobCancelledWhileWaitingForAThreadEndsWithoutAnAttempt) {
  Start(Fast(1));
  system_->held = true;
  ASSERT_EQ(runner_->Submit(kOwner, Job("busy")).outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(WaitFor([&] { return system_->printed().size() == 1; }));
  ASSERT_EQ(runner_->Submit(kOwner, Job("waiting")).outcome, JobRunner::Outcome::kAccepted);
  EXPECT_EQ(runner_->Cancel(kOwner, "waiting").status.state, "cancelled");
  EXPECT_EQ(runner_->Cancel(kOwner, "busy").status.state, "cancelled");
  ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 0; }));
  EXPECT_EQ(system_->printed(), std::vector<std::string>{"busy"});
  EXPECT_EQ(store_->Get("waiting")->attempts, 0);
  EXPECT_EQ(State("busy"), "cancelled");
}

TEST_F(JobRunnerTest, CancelEndsTheWaitBetweenAttemptsAtOnce) {
  JobRunner::Options o = Fast();
  o.backoff_unit = 1h;
  Start(o);
  system_->fail = true;
  ASSERT_EQ(runner_->Submit(kOwner, Job("a")).outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(WaitFor([&] { return system_->printed().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 1 && State("a") == "processing"; }));
  std::this_thread::sleep_for(20ms);  // into the wait
  EXPECT_EQ(runner_->Cancel(kOwner, "a").outcome, JobRunner::Outcome::kAccepted);
  EXPECT_TRUE(WaitFor([&] { return runner_->runs() == 0; }, 2s));
  EXPECT_EQ(State("a"), "cancelled");
  EXPECT_EQ(store_->Get("a")->attempts, 1);
}

// A cancellation and a retry of one job at once, round after round: whichever wins,
// once the runs have ended no job is left "queued" or "processing" without a run.
TEST_F(JobRunnerTest, CancelRacingRetryLeavesNoJobWithoutARun) {
  Start(Fast(4));
  system_->fail = true;
  constexpr int kJobs = 6;
  for (int i = 0; i < kJobs; ++i) runner_->Submit(kOwner, Job("j" + std::to_string(i)));
  for (int round = 0; round < 15; ++round) {
    ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 0; }, 20s)) << runner_->runs();
    for (int i = 0; i < kJobs; ++i) {
      std::string state = State("j" + std::to_string(i));
      ASSERT_TRUE(state == "failed" || state == "cancelled") << round << " j" << i << ": " << state;
    }
    std::vector<std::thread> clients;
    std::latch go(2 * kJobs);
    for (int i = 0; i < kJobs; ++i) {
      std::string id = "j" + std::to_string(i);
      clients.emplace_back([&, id] {
        go.arrive_and_wait();
        runner_->Cancel(kOwner, id);
      });
      clients.emplace_back([&, id] {
        go.arrive_and_wait();
        runner_->Retry(kOwner, id);
      });
    }
    for (auto& c : clients) c.join();
  }
}

TEST_F(JobRunnerTest, SubmissionWhoseSaveFailsIsNotKeptAndIsTakenAfresh) {
  Start(Fast());
  fs::create_directories(dir_.path() + "/jobs.json.tmp");  // no save can succeed
  JobRunner::Answer refused = runner_->Submit(kOwner, Job("a"));
  EXPECT_EQ(refused.outcome, JobRunner::Outcome::kNotPersisted);
  EXPECT_EQ(refused.message, "could not persist job");
  EXPECT_FALSE(store_->Get("a"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(system_->printed().empty());

  fs::remove(dir_.path() + "/jobs.json.tmp");
  EXPECT_EQ(runner_->Submit(kOwner, Job("a")).outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(WaitFor([&] { return State("a") == "completed"; }));
  EXPECT_EQ(system_->printed().size(), 1u);
}

TEST_F(JobRunnerTest, RetryWhoseSaveFailsLeavesTheJobAsItWas) {
  Start(Fast());
  system_->fail = true;
  runner_->Submit(kOwner, Job("a"));
  ASSERT_TRUE(WaitFor([&] { return State("a") == "failed"; }));
  ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 0; }));
  // Processing's last write is saved in the background: wait until the file has it.
  ASSERT_TRUE(WaitFor([&] {
    auto file = NewJobStore(dir_.path() + "/jobs.json");
    return file.ok() && (*file)->Get("a") && (*file)->Get("a")->status.state == "failed";
  }));
  fs::create_directories(dir_.path() + "/jobs.json.tmp");
  EXPECT_EQ(runner_->Retry(kOwner, "a").outcome, JobRunner::Outcome::kConflict);
  EXPECT_EQ(State("a"), "failed");
  EXPECT_EQ(runner_->runs(), 0);
}

TEST_F(JobRunnerTest, AFailedJobIsLoggedOnceWithItsPrinterAndError) {
  plovex::testing::CapturedLog log(dir_.path() + "/log");
  Start(Fast());
  system_->fail = true;
  jobs::Job job = Job("a");
  job.printer_id = "Front_Desk";
  runner_->Submit(kOwner, job);
  ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 0; }));
  ASSERT_EQ(State("a"), "failed");
  std::string text = log.Text();
  EXPECT_NE(text.find(" job a failed on Front_Desk: printer on fire\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(" job a failed", text.find(" job a failed") + 1), std::string::npos) << text;
  EXPECT_EQ(text.find(EncodeBase64("hello")), std::string::npos);
}

// The printing system's words are kept to 1 KiB in the record (and so in its events
// and the log line).
TEST_F(JobRunnerTest, AFailedJobKeepsABoundedError) {
  plovex::testing::CapturedLog log(dir_.path() + "/log");
  Start(Fast());
  system_->fail = true;
  system_->fail_text = "lp: " + std::string(1 << 20, 'x');
  runner_->Submit(kOwner, Job("a"));
  ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 0; }));
  ASSERT_EQ(State("a"), "failed");
  EXPECT_EQ(store_->Get("a")->status.error, system_->fail_text.substr(0, kMaxErrorBytes));
  EXPECT_LT(log.Text().size(), 4096u);
}

TEST_F(JobRunnerTest, RecoveryRunsManyJobsOnFewThreads) {
  // A previous run left 200 jobs queued.
  for (int i = 0; i < 200; ++i) {
    jobs::Job job = Job("r" + std::to_string(i));
    // Created directly in the store, with no runner to start them, so the jobs stay "queued" for
    // Recover to find.
    ASSERT_TRUE(store_->Create(job).status.ok());
  }
  store_.reset();
  auto reopened = NewJobStore(dir_.path() + "/jobs.json");
  ASSERT_TRUE(reopened.ok());
  store_ = std::move(*reopened);
  Start(Fast(8));
  // Each print now lasts about 1 ms, which lets prints overlap so that the peak tests the pool's
  // bound.
  system_->held = true;
  system_->hold_for = 1ms;
  runner_->Recover();
  ASSERT_TRUE(WaitFor([&] { return runner_->runs() == 0; }, 30s));
  EXPECT_EQ(system_->printed().size(), 200u);
  EXPECT_LE(system_->peak(), 8);
  EXPECT_EQ(store_->Stats().completed, 200);
}

// A job asking what its printer (as the listing describes it) does not offer is refused
// after the known-id step; what the listing does not know is not judged.
TEST_F(JobRunnerTest, RefusesSizesAndSidesTheKnownPrinterDoesNotOffer) {
  auto described = [](const std::string& id, std::vector<std::string> labels,
                      std::vector<std::string> names, bool duplex, bool raw = false) {
    printer::Info info = printer::DiscoveredInfo(id);
    info.described = true;
    info.is_raw = raw;
    info.media_sizes = std::move(labels);
    info.media_names = std::move(names);
    info.duplex = duplex;
    return info;
  };
  printer::Info office =
      described("Office", {"A4", "Letter"}, {"iso_a4_210x297mm", "na_letter_8.5x11in"}, false);
  office.is_default = true;
  system_->SetListing({office, described("Duplex", {"A4"}, {"iso_a4_210x297mm"}, true),
                       described("Receipt", {}, {}, false, true),
                       printer::DiscoveredInfo("Plain")});
  Start(Fast());
  ASSERT_TRUE(printers_->List(Context::Background()).ok());
  struct Case {
    const char* printer;
    const char* type;
    const char* media;
    const char* sides;
    const char* refusal;       // empty: accepted
    const char* address = "";  // set: a job for this network printer
  };
  const Case cases[] = {
      {"Office", "pdf", "A5", "", "media size A5 is not offered by Office"},
      {"office", "pdf", "A5", "", "media size A5 is not offered by Office"},
      {"", "pdf", "80mm", "", "media size 80mm is not offered by Office"},  // the default
      {"Office", "pdf", "a4", "", ""},
      {"Office", "pdf", "na_letter_8.5x11in", "one-sided", ""},
      {"Office", "pdf", "", "two-sided-long-edge", "two-sided printing is not offered by Office"},
      {"Duplex", "pdf", "A4", "two-sided-short-edge", ""},
      {"Receipt", "escpos", "A5", "", ""},  // raw bytes: media does not apply
      {"Receipt", "escpos", "", "two-sided-long-edge", "two-sided printing is for PDF documents"},
      {"Office", "pdf", "A4", "both",
       "sides must be one-sided, two-sided-long-edge or "
       "two-sided-short-edge"},
      // Not known, or not described: the printing system decides.
      {"Office/duplex", "pdf", "A5", "two-sided-long-edge", ""},
      {"Elsewhere", "pdf", "A5", "", ""},
      {"Plain", "pdf", "A5", "two-sided-long-edge", ""},
      // A network printer is sent the document's bytes alone: nothing can ask it for
      // two sides.
      {"", "pdf", "", "two-sided-long-edge", "two-sided printing is for print queues",
       "127.0.0.1:9100"},
  };
  int n = 0;
  for (const Case& c : cases) {
    jobs::Job job = Job("j" + std::to_string(n++));
    job.printer_id = c.printer;
    job.content_type = c.type;
    job.media_size = c.media;
    job.sides = c.sides;
    if (*c.address != '\0') {
      job.destination = "tcp";
      job.address = c.address;
    }
    const JobRunner::Answer answer = runner_->Submit(kOwner, job);
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(answer.outcome, JobRunner::Outcome::kAccepted) << c.printer << " " << c.media;
    } else {
      EXPECT_EQ(answer.outcome, JobRunner::Outcome::kInvalid) << c.printer << " " << c.media;
      EXPECT_EQ(answer.message, c.refusal);
      EXPECT_FALSE(store_->Get(job.id).has_value());
    }
  }
  // The known id answers first, whatever the new submission asks.
  jobs::Job again = Job("j3");
  again.printer_id = "Office";
  again.content_type = "pdf";
  again.media_size = "A5";
  EXPECT_EQ(runner_->Submit(kOwner, again).outcome, JobRunner::Outcome::kKnown);
}

}  // namespace
}  // namespace plovex::jobs
