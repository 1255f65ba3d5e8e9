#pragma once
// JobService: the agent's print jobs as one service: the durable job store, the
// runner that prints them and the opening of both.
//
// Opening (Open, called once): the job file is the given one, or a fall-back file in
// a private temporary directory when none is given (FallbackFilePath). When the file
// cannot be opened, the damaged file is left as it is and jobs go to a second
// fall-back file meanwhile; when that fails too the service runs without a store
// (every operation answers kNoStore, the listing is empty). A jobs file larger than
// 512 KiB (about 500 small jobs) is read on a start-up thread of the service's own,
// whose reading would otherwise delay the listener by a tenth of a second per 5,000
// jobs: IsOpen and Peek answer meanwhile without waiting, everything else waits until
// the store is open.
//
// Results are domain values (JobRunner::Answer); the agent's API decides the HTTP
// status codes.
//
// Jobs handed to a print queue are followed there (PrinterFollower) through the IPP
// client; jobs still in their queues at the last stop are followed again on opening.
//
// Ownership: the printer cache is borrowed and must outlive the service; the IPP
// client is shared. The destructor waits for the start-up thread, then ends the
// runner (its runs are
// cancelled, the attempts in progress awaited; jobs stay as last stored and are taken
// up at the next start) before the store goes.
// Thread safety: every method may be called from any thread; Open and FinishOpening
// once each, by the owner.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "jobs/job.h"
#include "jobs/job_runner.h"
#include "jobs/job_store.h"
#include "jobs/printer_follower.h"
#include "printer/cache.h"
#include "printer/ipp_client.h"

namespace plovex::jobs {

class JobService {
 public:
  using Answer = JobRunner::Answer;
  using Outcome = JobRunner::Outcome;

  JobService(printer::Cached* printers, std::shared_ptr<printer::IppClient> ipp);
  ~JobService();
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  // What the store reports of every change of a job's state or printer side
  // (JobStore::SetChangeObserver), from its opening on. Call before Open.
  void SetChangeObserver(JobStore::ChangeObserver observer) { observer_ = std::move(observer); }

  // Opens the store at `path` (empty: a fall-back file, see above) and starts the
  // runner, at once or on the start-up thread. Never fails; failures are logged.
  void Open(const std::string& path) LOCKS_EXCLUDED(mu_);
  // Waits for the start-up thread, the work queued by WhenOpen included. The owner
  // calls it before it ends the services that such work uses.
  void FinishOpening();

  // True once the store is open (or known to be absent); never waits.
  bool IsOpen() const LOCKS_EXCLUDED(mu_);
  // Waits until IsOpen.
  void Wait() const LOCKS_EXCLUDED(mu_);
  // Runs `fn` now when the store is open, otherwise on the start-up thread as soon as
  // it is.
  void WhenOpen(std::function<void()> fn) LOCKS_EXCLUDED(mu_);

  // The store, or nullptr when no job file could be opened. Waits until open; valid
  // for the service's life.
  JobStore* store() const {
    Wait();
    return store_.get();
  }
  // The store's file when it is a fall-back one under the temporary directory (not
  // durable); empty otherwise. Waits until open.
  std::string fallback_file() const {
    Wait();
    return fallback_file_;
  }

  // What health shows without waiting: nullopt while opening or without a store.
  struct Snapshot {
    JobStats stats;
    int64_t unseen_failed = 0;  // JobStore::UnseenFailed
    std::string fallback_file;
    // The network printers jobs wait for (JobRunner::WaitingPrinters).
    std::vector<PrinterLines::Line> waiting_printers;
  };
  std::optional<Snapshot> Peek() const;

  // Each app sees and controls only its own jobs (jobs::OwnedBy); the owner of the
  // computer every job. A job that is not the caller's is answered exactly as one
  // that does not exist (nullopt, kNotFound, skipped), except that its id cannot be
  // taken (Submit).

  // The one entry for new jobs (local submission and the tenant pull), submitted by
  // `caller`, whose job it becomes: kAccepted (new, stored as "queued"), kKnown (the
  // id exists and is the caller's; its status), kConflict "job id is in use" (the id
  // is another's job), or a refusal with its message; kNoStore "job store is
  // unavailable" without a store. Never waits for printing; waits for the store's
  // save.
  Answer Submit(const Caller& caller, Job job);
  // How many more jobs the queue takes now (JobStore::QueueRoom); 0 without a store.
  // Waits until open.
  int64_t QueueRoom() const;
  // Cancel and retry (JobRunner): kAccepted with the new status, or a refusal.
  Answer Cancel(const Caller& caller, std::string_view id);
  Answer Retry(const Caller& caller, std::string_view id);
  // The caller's job `id` (without its document), or nullopt (also without a store).
  std::optional<JobRecord> Get(const Caller& caller, std::string_view id) const;
  // The caller's jobs by JobStore::List (ascending ids) or, with `newest`,
  // JobStore::ListNewest; empty without a store.
  std::vector<JobRecord> List(const Caller& caller, std::string_view state,
                              std::string_view client_id, int64_t limit, bool newest) const;
  // JobStore::MarkSeen over those of `ids` that are the caller's jobs; kFailedPrecondition
  // "job store is unavailable" without a store.
  Result<int64_t> MarkSeen(const Caller& caller, const std::vector<std::string>& ids);

  // What the agent knows of the network printer at `address` (a job's "address"
  // form), for `caller`: the status its label or receipt printer last reported and
  // when (TcpStatusBook), or, with `refresh`, a status asked now (in the language the
  // printer was last asked in, else the one of the caller's "zpl" or "escpos" jobs to
  // it; `from_outside`: asked under the target rules of a job from outside this
  // computer). An app learns only of printers its own jobs have used, so that a token
  // cannot probe the network; the owner of the computer of any. Blocks for at most
  // about a second with `refresh`. Waits until open.
  struct PrinterReport {
    enum class Outcome {
      kFound,       // `reply` (answered, silent, or, asked now, not reached) and `at`
      kInvalid,     // `message`: the address's error, or a target rule's refusal
      kNotUsed,     // an app none of whose jobs used the printer
      kNotLearnt,   // nothing learnt yet (no refresh)
      kNoLanguage,  // refresh, but no "zpl" or "escpos" job used it and it was never asked
      kNoStore,
    };
    Outcome outcome = Outcome::kNoStore;
    std::string message;
    std::string address;  // TcpDestination::Canonical
    std::string place;    // TcpDestination::Place
    printer::TcpStatusReply reply;
    SystemTime at;
    bool fresh = false;  // asked now
  };
  PrinterReport TcpPrinterStatus(const Caller& caller, std::string_view address, bool refresh,
                                 bool from_outside) const;

  // A port the agent listens on: TCP jobs never print to it on a local address. Takes
  // effect once the store is open.
  void AddOwnPort(uint16_t port);
  // Folds the store's journal into its file, so that the file alone holds the store
  // (at a stop). Does nothing (OK) while the store is still opening or without one.
  Status Fold();

  // Takes up the jobs the previous run left queued or processing, in the background,
  // once the store is open. Only the first call does anything.
  void RecoverOnce();

  // Processing runs in progress (tests and diagnostics).
  int64_t runs() const {
    Wait();
    return runner_->runs();
  }
  // The runner's executor, for background loops that should hold no thread of their
  // own while waiting (the tenant pull). Waits until open.
  Executor* executor() {
    Wait();
    return runner_->executor();
  }

 private:
  // Opens the store and starts the runner; `fallback`: `path` is itself a fall-back
  // file.
  void OpenNow(const std::string& path, bool fallback) LOCKS_EXCLUDED(mu_);

  printer::Cached* const printers_;
  const std::shared_ptr<printer::IppClient> ipp_;

  // store_, fallback_file_ and runner_ are set once by OpenNow before it sets open_;
  // they are read only after seeing open_ (Wait, IsOpen).
  mutable Mutex mu_;
  mutable CondVar opened_;
  bool open_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> after_open_ GUARDED_BY(mu_);
  std::thread opener_;  // the start-up thread, when the store opens on one
  std::once_flag recovered_;

  JobStore::ChangeObserver observer_;  // set before Open
  std::unique_ptr<JobStore> store_;    // absent when no job file could be opened
  std::string fallback_file_;
  // Follows jobs in their print queues; outlives the runner that feeds it.
  std::unique_ptr<PrinterFollower> follower_;
  // Declared after the store it uses, so it is destroyed (its runs ended) first.
  std::unique_ptr<JobRunner> runner_;
};

}  // namespace plovex::jobs
