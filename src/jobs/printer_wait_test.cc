// Jobs for network printers: waiting for a printer that cannot be reached or says it
// cannot print, the order of the jobs waiting for one printer, and what the printer's
// status queries add to a job.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "jobs/job_runner.h"
#include "testing/eventually.h"
#include "testing/status_printer.h"
#include "testing/stored_jobs.h"
#include "testing/temp_dir.h"

namespace plovex::jobs {
namespace {

using namespace std::chrono_literals;
using plovex::testing::Eventually;
using plovex::testing::StatusPrinter;
using Kind = StatusPrinter::Kind;
using Condition = StatusPrinter::Condition;

const Caller kOwner = Caller::ComputerOwner();

// No print queues: these jobs go to network printers.
class NoQueues : public printer::System {
 public:
  Result<std::vector<printer::Info>> List(const Context&) override {
    return std::vector<printer::Info>{};
  }
  Status Print(const Context&, const std::string&, const std::string&, std::string_view, int,
               const std::string&) override {
    return Status::Error("no print queues here");
  }
};

class PrinterWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    auto store = NewJobStore(dir_.path() + "/jobs.json");
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
  }
  // Back-offs of milliseconds, so that a wait of many tries takes a moment.
  static JobRunner::Options Fast() {
    JobRunner::Options o;
    o.backoff_unit = 10ms;
    o.printer_backoff_unit = 5ms;
    o.printer_backoff_max = 20ms;
    o.wait_for_printer = 30s;
    o.status_book.timeout = 300ms;
    return o;
  }
  void Start(JobRunner::Options options = Fast()) {
    runner_ = std::make_unique<JobRunner>(store_.get(), &printers_, options);
  }
  static Job LabelJob(const std::string& id, const std::string& address,
                      const std::string& type = "zpl") {
    Job job;
    job.id = id;
    job.client_id = "c";
    job.destination = "tcp";
    job.address = address;
    job.content_type = type;
    job.payload_base64 = EncodeBase64("^XA^FD" + id + "^FS^XZ");
    return job;
  }
  void Submit(const Job& job) {
    ASSERT_EQ(runner_->Submit(kOwner, job).outcome, JobRunner::Outcome::kAccepted) << job.id;
  }
  JobRecord Get(const std::string& id) { return store_->Get(id).value_or(JobRecord{}); }
  bool WaitState(const std::string& id, std::string_view state) {
    return Eventually([&] { return Get(id).status.state == state; });
  }
  // The job waits for its printer (as its record shows).
  bool WaitWaiting(const std::string& id) {
    return Eventually([&] {
      JobRecord r = Get(id);
      return r.status.state == kStateProcessing && r.device && r.device->state == kDeviceWaiting;
    });
  }

  // `printer` refuses connections; `first` waits for it and `behind` waits behind it.
  void WaitOneBehindAnother(StatusPrinter& printer, const std::string& first,
                            const std::string& behind) {
    printer.SetRefusing(true);
    Submit(LabelJob(first, printer.address()));
    ASSERT_TRUE(WaitWaiting(first));
    Submit(LabelJob(behind, printer.address()));
    ASSERT_TRUE(WaitWaiting(behind));
  }

  plovex::testing::TempDir dir_;
  std::unique_ptr<JobStore> store_;
  printer::Cached printers_{std::make_shared<NoQueues>(), 15s};
  std::unique_ptr<JobRunner> runner_;  // declared last: destroyed before what it uses
};

// A printer that says it cannot print holds the job, in words, until it can; one that
// can print with a condition prints at once and the job shows the condition.
TEST_F(PrinterWaitTest, EachReasonHoldsOrIsShown) {
  struct Case {
    Kind kind;
    Condition condition;
    bool holds;
    std::string reason;
    std::string words;  // after "... printer at 127.0.0.1:<port>: "
  };
  const Case cases[] = {
      {Kind::kZpl, Condition::kPaperOut, true, "media-empty-error", "out of labels"},
      {Kind::kZpl, Condition::kHeadOpen, true, "cover-open-error", "head open"},
      {Kind::kZpl, Condition::kRibbonOut, true, "marker-supply-empty-error", "ribbon out"},
      {Kind::kEscPos, Condition::kPaperOut, true, "media-empty-error", "out of paper"},
      {Kind::kEscPos, Condition::kHeadOpen, true, "cover-open-error", "cover open"},
      {Kind::kEscPos, Condition::kOffline, true, "offline-error", "offline"},
      {Kind::kZpl, Condition::kPaused, false, "paused-report", "paused"},
      {Kind::kZpl, Condition::kBufferFull, false, "spool-area-full-report", "receive buffer full"},
      {Kind::kEscPos, Condition::kPaperNearEnd, false, "media-low-report", "paper nearly out"},
  };
  Start();
  int n = 0;
  for (const Case& c : cases) {
    StatusPrinter printer(c.kind, c.condition);
    const std::string id = "job-" + std::to_string(n++);
    const std::string words = std::string(c.kind == Kind::kZpl ? "Label" : "Receipt") +
                              " printer at " + printer.address() + ": " + c.words;
    SCOPED_TRACE(words);
    Submit(LabelJob(id, printer.address(), c.kind == Kind::kZpl ? "zpl" : "escpos"));
    if (c.holds) {
      ASSERT_TRUE(WaitWaiting(id));
      const DeviceSide device = *Get(id).device;
      EXPECT_EQ(device.reasons, std::vector<std::string>{c.reason});
      EXPECT_EQ(device.message, words);
      EXPECT_NE(device.next_try_at, SystemTime());
      EXPECT_TRUE(printer.Printed().empty());
      printer.SetCondition(Condition::kHealthy);
      ASSERT_TRUE(WaitState(id, kStateCompleted));
      EXPECT_FALSE(Get(id).device);  // ready when it was sent
    } else {
      ASSERT_TRUE(WaitState(id, kStateCompleted));
      ASSERT_TRUE(Get(id).device);
      EXPECT_EQ(Get(id).device->state, kDeviceWarning);
      EXPECT_EQ(Get(id).device->reasons, std::vector<std::string>{c.reason});
      EXPECT_EQ(Get(id).device->message, words);
    }
    EXPECT_TRUE(printer.WaitForPrinted(1, 10s));
    EXPECT_EQ(printer.Printed().size(), 1u);
    EXPECT_EQ(Get(id).attempts, 1);  // waiting used no attempt
  }
}

// Asked after the job was sent: a printer that ran out with it marks the job.
TEST_F(PrinterWaitTest, PrinterThatRunsOutWithTheJobMarksIt) {
  Start();
  StatusPrinter printer(Kind::kZpl);
  printer.SetConditionAfterJob(Condition::kPaperOut);
  Submit(LabelJob("last-label", printer.address()));
  ASSERT_TRUE(WaitState("last-label", kStateCompleted));
  // Learnt after the job was recorded completed.
  ASSERT_TRUE(Eventually([&] { return Get("last-label").device.has_value(); }));
  EXPECT_EQ(Get("last-label").device->state, kDeviceError);
  EXPECT_EQ(Get("last-label").device->message,
            "Label printer at " + printer.address() + ": out of labels");
  EXPECT_EQ(printer.QueryConnections(), 2);                                // before and after
  auto on_disk = plovex::testing::StoredJobs(dir_.path() + "/jobs.json");  // kept, too
  ASSERT_TRUE(on_disk.ok());
  ASSERT_TRUE(on_disk->at("last-label").device);
  EXPECT_EQ(on_disk->at("last-label").device->state, kDeviceError);
}

// The printer has the whole job before it is asked again: the job is completed (and
// saved) by then, so a cancel meanwhile is refused instead of calling a printed job
// cancelled, and an agent stopped meanwhile does not send it again at its next start.
TEST_F(PrinterWaitTest, JobIsCompletedBeforeThePrinterIsAskedAgain) {
  JobRunner::Options o = Fast();
  o.status_book.timeout = 2s;
  Start(o);
  StatusPrinter printer(Kind::kZpl);
  printer.SetSlowAnswer(2s);
  printer.SetConditionAfterJob(Condition::kSlow);
  Submit(LabelJob("sent", printer.address()));
  ASSERT_TRUE(Eventually([&] { return printer.QueryConnections() == 2; }));
  EXPECT_EQ(Get("sent").status.state, kStateCompleted);
  auto on_disk = plovex::testing::StoredJobs(dir_.path() + "/jobs.json");  // a restart's view
  ASSERT_TRUE(on_disk.ok());
  ASSERT_EQ(on_disk->count("sent"), 1u);
  EXPECT_EQ(on_disk->at("sent").status.state, kStateCompleted);
  EXPECT_EQ(runner_->Cancel(kOwner, "sent").outcome, JobRunner::Outcome::kConflict);
  EXPECT_EQ(Get("sent").status.state, kStateCompleted);
  ASSERT_TRUE(printer.WaitForPrinted(1, 10s));
  EXPECT_EQ(printer.Printed().size(), 1u);
}

// Only "zpl" and "escpos" jobs ask; nothing is ever sent to a "tspl" or "dpl" printer
// but the job, whatever it would answer.
TEST_F(PrinterWaitTest, OtherLanguagesAreNeverAsked) {
  Start();
  StatusPrinter printer(Kind::kZpl, Condition::kPaperOut);
  Submit(LabelJob("tspl", printer.address(), "tspl"));
  Submit(LabelJob("dpl", printer.address(), "dpl"));
  ASSERT_TRUE(WaitState("tspl", kStateCompleted));
  ASSERT_TRUE(WaitState("dpl", kStateCompleted));
  EXPECT_EQ(printer.QueryConnections(), 0);
  EXPECT_TRUE(printer.WaitForPrinted(2, 10s));
  EXPECT_FALSE(Get("tspl").device);
}

// A printer that does not answer is printed to as before, and costs one time-out for
// its address, not one per job.
TEST_F(PrinterWaitTest, SilentPrinterCostsOneTimeOutPerAddress) {
  Start();
  StatusPrinter printer(Kind::kEscPos, Condition::kSilent);
  for (int i = 0; i < 6; ++i)
    Submit(LabelJob("quiet-" + std::to_string(i), printer.address(), "escpos"));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(WaitState("quiet-" + std::to_string(i), kStateCompleted));
  EXPECT_EQ(printer.QueryConnections(), 1);
  EXPECT_TRUE(printer.WaitForPrinted(6, 10s));
  // The same printer written another way is the same address.
  Submit(
      LabelJob("quiet-again", "[::ffff:127.0.0.1]:0" + std::to_string(printer.port()), "escpos"));
  ASSERT_TRUE(WaitState("quiet-again", kStateCompleted));
  EXPECT_EQ(printer.QueryConnections(), 1);
}

// A printer off for a while, then on: the job waiting for it prints once, before the
// jobs that came after it for the same printer, which waited behind it.
TEST_F(PrinterWaitTest, PrinterBackOnPrintsTheWaitingJobsOnceInOrder) {
  Start();
  StatusPrinter printer(Kind::kZpl);
  printer.SetRefusing(true);
  Submit(LabelJob("first", printer.address()));
  ASSERT_TRUE(WaitWaiting("first"));
  // Tried again with back-off, its reason in its record.
  DeviceSide device = *Get("first").device;
  EXPECT_EQ(device.reasons, std::vector<std::string>{"printer-unreachable"});
  EXPECT_EQ(device.message, "Waiting for the printer at " + printer.address());
  EXPECT_EQ(device.error.find("connection refused") != std::string::npos, true) << device.error;
  for (const char* id : {"second", "third"}) {
    Submit(LabelJob(id, printer.address()));
    ASSERT_TRUE(WaitWaiting(id));
    EXPECT_EQ(Get(id).device->next_try_at, SystemTime()) << id;  // behind: no tries of its own
  }
  ASSERT_TRUE(Eventually([&] {
    return Get("first").device->since < Get("first").device->next_try_at &&
           Get("first").device->next_try_at - Get("first").device->since > 40ms;
  }));
  EXPECT_EQ(Get("first").attempts, 0);  // no attempt used meanwhile
  EXPECT_EQ(runner_->WaitingPrinters().size(), 1u);
  EXPECT_EQ(runner_->WaitingPrinters()[0].jobs, 3);

  printer.SetRefusing(false);
  for (const char* id : {"first", "second", "third"}) ASSERT_TRUE(WaitState(id, kStateCompleted));
  ASSERT_TRUE(printer.WaitForPrinted(3, 10s));
  const std::vector<std::string> printed = printer.Printed();
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[0], "^XA^FDfirst^FS^XZ");
  EXPECT_EQ(printed[1], "^XA^FDsecond^FS^XZ");
  EXPECT_EQ(printed[2], "^XA^FDthird^FS^XZ");
  EXPECT_FALSE(Get("first").device);
  EXPECT_EQ(Get("first").attempts, 1);
  // The line goes once its last job has ended its run (just after its last write).
  EXPECT_TRUE(Eventually([&] { return runner_->WaitingPrinters().empty(); }));
}

// A cancel ends the wait at once; the job behind it then tries at once.
TEST_F(PrinterWaitTest, CancelEndsTheWaitAtOnce) {
  JobRunner::Options o = Fast();
  o.printer_backoff_unit = 1h;  // only a cancel ends this wait
  o.printer_backoff_max = 1h;
  Start(o);
  StatusPrinter printer(Kind::kEscPos);
  printer.SetRefusing(true);
  Submit(LabelJob("head", printer.address(), "escpos"));
  ASSERT_TRUE(WaitWaiting("head"));
  Submit(LabelJob("behind", printer.address(), "escpos"));
  ASSERT_TRUE(WaitWaiting("behind"));
  printer.SetRefusing(false);
  ASSERT_EQ(runner_->Cancel(kOwner, "head").outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(WaitState("behind", kStateCompleted));
  EXPECT_EQ(Get("head").status.state, kStateCancelled);
  ASSERT_TRUE(printer.WaitForPrinted(1, 10s));
  EXPECT_EQ(printer.Printed()[0], "^XA^FDbehind^FS^XZ");
  ASSERT_TRUE(Eventually([&] { return runner_->runs() == 0; }));
}

// A cancel that lands while the job asks its printer how it is ends the run before
// anything is sent; a retry then prints the job once.
TEST_F(PrinterWaitTest, CancelDuringTheStatusQuerySendsNothing) {
  JobRunner::Options o = Fast();
  o.status_book.timeout = 10s;  // only the cancel ends the query
  Start(o);
  StatusPrinter printer(Kind::kEscPos, Condition::kSlow);
  printer.SetSlowAnswer(1s);
  Submit(LabelJob("job", printer.address(), "escpos"));
  ASSERT_TRUE(Eventually([&] { return printer.QueryConnections() == 1; }));
  ASSERT_EQ(runner_->Cancel(kOwner, "job").outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(Eventually([&] { return runner_->runs() == 0; }));
  printer.SetCondition(Condition::kHealthy);
  ASSERT_EQ(runner_->Retry(kOwner, "job").outcome, JobRunner::Outcome::kAccepted);
  ASSERT_TRUE(WaitState("job", kStateCompleted));
  // A print of the cancelled run would have come first: the printer serves one
  // connection at a time, in order.
  ASSERT_TRUE(printer.WaitForPrinted(1, 10s));
  EXPECT_EQ(printer.Printed(), std::vector<std::string>{"^XA^FDjob^FS^XZ"});
  EXPECT_EQ(Get("job").attempts, 1);
}

// Past its patience the job fails with the last error; a job that asks for no
// patience has the three attempts of any job.
TEST_F(PrinterWaitTest, WaitEndsWithTheLastErrorOrIsNotWanted) {
  JobRunner::Options o = Fast();
  o.wait_for_printer = 200ms;
  Start(o);
  StatusPrinter printer(Kind::kZpl);
  printer.SetRefusing(true);
  const std::string refused = "dial tcp " + printer.address() + ": connect: connection refused";
  Submit(LabelJob("patient", printer.address()));
  Job impatient = LabelJob("impatient", printer.address());
  impatient.wait_for_printer_seconds = 0;
  Submit(impatient);
  ASSERT_TRUE(WaitState("patient", kStateFailed));
  EXPECT_EQ(Get("patient").status.error, refused);
  EXPECT_FALSE(Get("patient").device);
  ASSERT_TRUE(WaitState("impatient", kStateFailed));
  EXPECT_EQ(Get("impatient").status.error, refused);
  EXPECT_EQ(Get("impatient").attempts, 3);

  // Out of range.
  for (int64_t seconds : {-1, 601}) {
    Job bad = LabelJob("bad", printer.address());
    bad.wait_for_printer_seconds = seconds;
    JobRunner::Answer answer = runner_->Submit(kOwner, bad);
    EXPECT_EQ(answer.outcome, JobRunner::Outcome::kInvalid);
    EXPECT_EQ(answer.message, "waitForPrinterSeconds must be between 0 and 600");
  }
}

// The wait is kept with the job: after a restart the job goes on waiting in its place,
// from when it began, and prints once the printer is back.
TEST_F(PrinterWaitTest, WaitGoesOnAfterARestart) {
  Start();
  StatusPrinter printer(Kind::kZpl);
  ASSERT_NO_FATAL_FAILURE(WaitOneBehindAnother(printer, "a", "b"));
  const SystemTime since = Get("a").device->since;
  ASSERT_TRUE(Eventually([&] { return !Get("b").device->reasons.empty(); }));
  const std::vector<std::string> reasons = Get("b").device->reasons;
  runner_.reset();
  store_.reset();
  Open();
  Start();
  runner_->Recover();
  ASSERT_TRUE(WaitWaiting("a"));
  EXPECT_EQ(Get("a").device->since, since);
  // The job behind it keeps saying why it waits, also before the first try after the
  // restart has told anything.
  ASSERT_TRUE(WaitWaiting("b"));
  EXPECT_EQ(Get("b").device->reasons, reasons);
  printer.SetRefusing(false);
  ASSERT_TRUE(WaitState("a", kStateCompleted));
  ASSERT_TRUE(WaitState("b", kStateCompleted));
  ASSERT_TRUE(printer.WaitForPrinted(2, 10s));
  const std::vector<std::string> printed = printer.Printed();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0], "^XA^FDa^FS^XZ");
}

// Jobs whose wait ran out while the agent was stopped: at the next start the first
// has one more try, and the ones behind it end failed (they are never left "queued"
// with nothing to take them up).
TEST_F(PrinterWaitTest, WaitSpentWhileStoppedEndsTheJobsBehind) {
  Start();
  StatusPrinter printer(Kind::kZpl);
  ASSERT_NO_FATAL_FAILURE(WaitOneBehindAnother(printer, "first", "behind"));
  runner_.reset();
  store_.reset();
  printer.SetRefusing(false);
  Open();
  JobRunner::Options o = Fast();
  o.wait_for_printer = 1ms;  // spent by now
  Start(o);
  runner_->Recover();
  ASSERT_TRUE(WaitState("first", kStateCompleted));
  ASSERT_TRUE(Eventually([&] { return runner_->runs() == 0; }));
  EXPECT_EQ(Get("behind").status.state, kStateFailed);
  EXPECT_EQ(Get("behind").status.error, "gave up waiting for the printer at " + printer.address());
}

}  // namespace
}  // namespace plovex::jobs
