#pragma once
// PrinterFollower: follows jobs handed to a print queue until their printer side
// ends, and writes what the printing system says about them into the job store.
//
// Follow(id) adds a job whose record has a printer side (JobStore::PrinterOf). One
// timer-driven poller serves every followed job: while at least one is followed it
// reads all their states over one IPP connection (IppClient::GetJobs) about once per
// `poll_interval`, stores each change of state or reasons (JobStore::SetPrinterSides,
// one save per round, updatedAt = time of the change) and drops a job once its
// printer side ended ("completed", "canceled", "aborted"), its record lost its
// printer side (retry, purge), or it was handed over more than `max_follow` ago (the
// record then keeps its last values). With nothing followed no timer is set and
// nothing runs. A scheduler that does not answer changes nothing; the jobs stay
// followed. A job the answering scheduler does not know changes nothing either, until
// the scheduler has not known it for `max_unknown` (it forgot the job: its queue was
// deleted, its history purged, or it was restarted without it): then its printer
// side ends "aborted" with the reason kReasonJobGone and following it stops.
//
// What a read changes (ApplyJobState): state, reasons and message as read; the queue
// becomes the one the scheduler names (a job moved to another queue); a job that
// completed while it carried, then or at the read before, a reason by which the
// printing system or the printer refused the document ("document-format-error",
// "document-unprintable-error", ...) ends "aborted" with that reason, since the
// scheduler may still call it "completed". updatedAt moves when queue, state or
// reasons change (not for the message alone).
//
// Resume() follows every record whose printer side has not ended (start-up).
// CancelInQueue sends IPP Cancel-Job for a printer side; Read asks one job's state.
//
// Ownership: `store` is borrowed and must outlive the follower; the destructor stops
// the poller and waits for a round in progress.
// Thread safety: every operation may be called from any thread. Polls run on the
// follower's own executor (one thread at most), never on the caller's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/executor.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "printer/ipp_client.h"

namespace plovex::jobs {

// The printer side `side` after a read of its job `got` at `now` (pure).
PrinterSide ApplyJobState(const PrinterSide& side, const printer::JobAttributes& got,
                          SystemTime now);
// The printer side `side` once the printing system forgot its job, at `now` (pure).
PrinterSide GoneJobState(const PrinterSide& side, SystemTime now);

class PrinterFollower {
 public:
  struct Options {
    std::chrono::steady_clock::duration poll_interval = std::chrono::seconds(1);
    std::chrono::system_clock::duration max_follow = std::chrono::hours(24);
    std::chrono::steady_clock::duration max_unknown = std::chrono::minutes(1);
  };

  PrinterFollower(JobStore* store, std::shared_ptr<printer::IppClient> ipp, Options options);
  PrinterFollower(JobStore* store, std::shared_ptr<printer::IppClient> ipp);
  ~PrinterFollower();
  PrinterFollower(const PrinterFollower&) = delete;
  PrinterFollower& operator=(const PrinterFollower&) = delete;

  void Follow(const std::string& id);
  void Resume();
  // Blocks on IPP: call them on a worker thread.
  Status CancelInQueue(const PrinterSide& side);
  // The state of queue job `job_id` now; an error when the scheduler does not answer
  // or does not know the job.
  Result<printer::JobAttributes> Read(int64_t job_id);

  // Jobs followed now; poll rounds run so far (tests, benchmarks).
  int64_t followed() const;
  uint64_t polls() const { return polls_.load(); }

 private:
  void ScheduleLocked(bool now) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Poll();

  JobStore* const store_;
  const std::shared_ptr<printer::IppClient> ipp_;
  const Options options_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> polls_{0};

  mutable Mutex mu_;
  // Followed job ids, each with the number of its latest Follow (a job followed
  // again while a round runs is not dropped by that round).
  std::map<std::string, uint64_t> ids_ GUARDED_BY(mu_);
  uint64_t follows_ GUARDED_BY(mu_) = 0;
  bool scheduled_ GUARDED_BY(mu_) = false;  // a round is pending or running
  // Followed jobs the scheduler answered it does not know, since when. Used only by
  // the rounds, which never run two at a time.
  std::map<std::string, std::chrono::steady_clock::time_point> unknown_since_;

  // Declared last: destroyed first, so a round still running finds the members above.
  Executor executor_{1};
};

}  // namespace plovex::jobs
