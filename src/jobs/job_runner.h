#pragma once
// JobRunner: takes print jobs from acceptance to their final state.
//
// Submit validates a job and stores it; every accepted job (and every retried or
// recovered one) gets a processing run of its own at once: up to three attempts of
// 30 seconds, with waits of 1 and 2 seconds after a failed attempt. Runs are not
// ordered, but they do not hold threads: attempts (which block on "lp" or a TCP
// write) run on one bounded pool, and the waits between attempts are timers. An
// attempt's 30 seconds start when the attempt really starts, not while it waits
// for a thread of the pool.
//
// Jobs for network printers ("tcp") wait for a printer that cannot be reached (the
// connection refused, unreachable or timed out) instead of using up their attempts:
// the job stays "processing" with a "device" member saying why (DeviceSide, state
// "waiting"), and tries again after 1, 2, 4 ... up to 30 s, for the job's own
// "waitForPrinterSeconds" or 60 s, then fails with the last error. Jobs for a printer
// that others wait for wait behind them, in order (PrinterLines). A "zpl" or "escpos"
// job first asks its printer how it is (TcpStatusBook); a printer that says it cannot
// print holds the job in the same way, with the reason in words. After the job was
// sent and recorded "completed", a second query that reports a condition is kept in
// the device member (the job is never cancelled or sent again meanwhile). The
// wait is kept with the job, so it goes on after a restart. Failures once connected
// (a write error or time-out) use the attempts as above.
//
// Each run carries the run number the job store gave its record (see JobStore), so a
// cancellation stops exactly the run it cancelled: a retry that lands between the
// store's cancellation and the interruption keeps its new run. A job in "queued"
// always has a run.
//
// Results are domain values; the HTTP layer decides the status codes.
//
// Ownership: the store and the printer cache are borrowed and must outlive the
// runner. The destructor cancels every run and waits for the attempts in progress;
// jobs stay as last stored and are taken up by Recover at the next start.
// Thread safety: every operation may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/executor.h"
#include "common/mutex.h"
#include "common/ports.h"
#include "jobs/cancel_registry.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "jobs/printer_follower.h"
#include "jobs/printer_lines.h"
#include "printer/cache.h"
#include "printer/tcp.h"
#include "printer/tcp_status_book.h"
#include "printer/tcp_target.h"

namespace plovex::jobs {

// Finished jobs are kept this long (by their last change), then purged.
inline constexpr std::chrono::hours kJobRetention{168};

class JobRunner {
 public:
  struct Options {
    // Attempts in progress at once; further attempts wait for a free thread.
    int max_attempts_in_progress = 32;
    std::chrono::steady_clock::duration attempt_timeout = std::chrono::seconds(30);
    // The wait after failed attempt n is n times this.
    std::chrono::steady_clock::duration backoff_unit = std::chrono::seconds(1);
    // While the runner lives, finished jobs older than kJobRetention are purged at
    // this interval (the first purge runs one interval after construction; Recover
    // purges once at start-up). Zero: no periodic purge.
    std::chrono::steady_clock::duration purge_interval = std::chrono::hours(1);
    std::chrono::system_clock::duration retention = kJobRetention;
    // Follows jobs handed to a print queue whose job id is known (borrowed; null:
    // none are followed, and a completed job cannot be cancelled in its queue).
    PrinterFollower* follower = nullptr;
    // Network printers: how long a job waits for its printer unless it says
    // ("waitForPrinterSeconds"), and the back-off between tries (unit, 2 units, 4 ...
    // up to the longest).
    std::chrono::system_clock::duration wait_for_printer = std::chrono::seconds(60);
    std::chrono::steady_clock::duration printer_backoff_unit = std::chrono::seconds(1);
    std::chrono::steady_clock::duration printer_backoff_max = std::chrono::seconds(30);
    // Whether "zpl" and "escpos" jobs ask their printer how it is, and how.
    bool ask_printers = true;
    printer::TcpStatusBook::Options status_book;
  };

  enum class Outcome {
    kAccepted,      // new job, stored as "queued" and started
    kKnown,         // the id is known; `status` is its current status
    kInvalid,       // refused: `message` says why
    kTooLarge,      // refused: payload over 16 MiB
    kNotPersisted,  // the store could not save the new job; nothing was kept
    kNoStore,       // the agent runs without a job store
    kNotFound,      // cancel/retry: no such job (or not the caller's)
    kConflict,      // cancel/retry: not possible in the job's state, or not saved;
                    // submission: the id is another's job
    kQueueFull,     // refused: the jobs waiting or printing are at the store's bound
  };
  struct Answer {
    Outcome outcome = Outcome::kInvalid;
    JobStatus status;     // for kAccepted, kKnown and a successful cancel/retry
    std::string message;  // for refusals
  };

  // `store` may be null (no job store); `printers` must not be.
  JobRunner(JobStore* store, printer::Cached* printers, Options options);
  JobRunner(JobStore* store, printer::Cached* printers);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // The one entry for new jobs, submitted by `caller`, whose job it becomes
  // (Job::owner: the app's client id, empty for the owner of the computer). A known id
  // answers kKnown with its status when `caller` owns that job (OwnedBy), and
  // otherwise kConflict "job id is in use", which tells nothing of the job. Never waits
  // for printing; waits for the store's save.
  Answer Submit(const Caller& caller, Job job);
  // Cancels the job and interrupts its run. Outcome kAccepted on success. A
  // "completed" job whose printer side has not ended is first cancelled in its print
  // queue (a refusal there is kConflict with its text). A job `caller` does not own
  // is kNotFound, exactly as one that does not exist.
  Answer Cancel(const Caller& caller, std::string_view id);
  // Puts a failed or cancelled job back as "queued" and starts a new run (also a
  // completed one whose print queue aborted or cancelled it). Another's job: kNotFound.
  Answer Retry(const Caller& caller, std::string_view id);
  // Start-up: finished jobs past their retention are purged, then every job left
  // "queued" or "processing" gets a run. Recover does it on the calling thread,
  // RecoverInBackground on the runner's executor.
  void Recover();
  void RecoverInBackground();

  // A port the agent listens on (besides kAgentPort and kLanHttpsPort): TCP jobs never print to it
  // on a local address. Called once a listener is bound.
  void AddOwnPort(uint16_t port);

  // Runs in progress (registered and not yet ended).
  int64_t runs() const { return runs_.load(); }

  // The network printers jobs are waiting for.
  std::vector<PrinterLines::Line> WaitingPrinters() const { return lines_.Lines(); }
  // What the agent learnt from the network printers it asked.
  const printer::TcpStatusBook& status_book() const { return status_book_; }
  // Asks the printer at `destination` now, by the target rules of a job from outside
  // this computer or not (TcpStatusBook::Ask with force). Blocks for at most about the
  // book's time-out.
  printer::TcpStatusReply AskPrinter(const printer::TcpDestination& destination,
                                     printer::TcpLanguage language, bool from_outside);

  // The runner's executor; the agent's other background loops (the tenant pull) put
  // their timers and cycles on it, so they hold no thread of their own while waiting.
  Executor* executor() { return &executor_; }

 private:
  struct Run;
  // `document`: the job's bytes as the store keeps them.
  void Start(JobRecord record, uint64_t run_number, JobStore::Document document);
  // One step of a run: an attempt, then either the end or a timer for the next.
  void Step(const std::shared_ptr<Run>& run);
  // Writes the run's status without waiting for a save already running (kNoWait) or
  // for any save (kBackground); false when the store refused it (the run must end).
  bool Write(Run& run, std::string_view state, std::string error,
             JobStore::Durability durability = JobStore::Durability::kNoWait);
  void Finish(Run& run);
  // `payload`: the document's bytes, read from the file `document`. `handed`
  // receives where a job for a print queue went (job id 0: not known).
  Status Attempt(const Context& ctx, const Job& job, std::string_view payload,
                 const std::string& document, printer::Handover* handed);
  // Schedules the next periodic purge on the executor.
  void SchedulePurge();
  // The TCP road's target rules for `job`, or for any job from outside this computer or not.
  printer::TcpGuard GuardFor(const Job& job);
  printer::TcpGuard GuardFor(bool from_outside);

  // One try of a job for a network printer: its status asked (when it may be), then
  // its copies sent. `may_hold`: a printer that says it cannot print holds the job.
  struct TcpTry;
  TcpTry TryPrinter(const Context& ctx, const Run& run, std::string_view payload, bool may_hold);
  // The device member for what the printer said of itself (nullopt: ready).
  static std::optional<DeviceSide> DeviceSaying(const Run& run,
                                                const printer::TcpPrinterStatus& said);
  // After the job was recorded completed: what the printer says now that it has the
  // job, kept in the record when it changes what the record shows.
  void AskAfterSending(Run& run, printer::TcpLanguage language);
  // After a try that did not reach the printer or was held by it: the run waits (or,
  // its patience spent, fails). `attempt`: the attempt it used, given back.
  void WaitForPrinter(const std::shared_ptr<Run>& run, int attempt, const TcpTry& tried);
  // Runs the run's next step after `delay` (at once when it is cancelled meanwhile).
  void StepAfter(const std::shared_ptr<Run>& run, std::chrono::steady_clock::duration delay);
  // Puts the run in its printer's line (once).
  void JoinLine(const std::shared_ptr<Run>& run);
  // When the run is behind another in its line: parks it until it is woken or its
  // patience is spent (then it fails and ends), and returns true.
  bool ParkIfBehind(const std::shared_ptr<Run>& run);

  JobStore* const store_;
  printer::Cached* const printers_;
  const Options options_;
  // Parent of every run's context; cancelled by the destructor.
  const Context lifetime_ = Context::WithCancel(Context::Background());
  CancelRegistry cancels_;
  Mutex ports_mu_;
  std::vector<uint16_t> own_ports_ GUARDED_BY(ports_mu_) = {kAgentPort, kLanHttpsPort};
  std::atomic<int64_t> runs_{0};
  PrinterLines lines_;
  printer::TcpStatusBook status_book_;
  // Declared last: destroyed first, so queued steps still find the members above.
  Executor executor_;
};

}  // namespace plovex::jobs
