#pragma once
// PrinterLines: the jobs waiting for each network printer, in order.
//
// While jobs wait for a printer (it cannot be reached, or it says it cannot print),
// later jobs for the same printer wait behind them, so the printer prints them in the
// order they came once it is back. Only the job at the head of a line tries the
// printer; the others are parked (their run holds no thread, only a timer for its own
// deadline). When the head leaves (printed, failed, cancelled), the next job becomes
// the head and is woken at once. A line exists from its first job's wait until the
// last job has left it; jobs that come meanwhile join its end.
//
// A line is keyed by the printer's address (TcpDestination::Canonical). Within a line,
// jobs behind the head are in the order of the time they began to wait (`since`, kept
// with the job, so the order survives a restart), then of joining.
//
// Thread safety: every operation may be called from any thread. `wake` and `park`
// callbacks run with the lines' lock held: they may only post work (Executor) and
// must not call back in.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/time_format.h"

namespace plovex::jobs {

class PrinterLines {
 public:
  // What the head of a line last learnt of its printer (what the jobs behind it show).
  struct Notes {
    std::vector<std::string> reasons;
    std::string message;
    std::string error;  // the last failure's text: the error of a job that gives up waiting
    SystemTime next_try_at;
  };
  // A line, as health shows it.
  struct Line {
    std::string address;
    Notes notes;
    int64_t jobs = 0;  // the head and those behind it
  };

  // Puts run `run` (a job's processing run, by its run number) in the line of
  // `address`, making the line when there is none; nothing when it is in it already.
  // `wake` is called (lock held) when it becomes the head behind another.
  void Join(const std::string& address, uint64_t run, SystemTime since, std::function<void()> wake)
      LOCKS_EXCLUDED(mu_);
  // True when jobs wait for `address`.
  bool Waiting(const std::string& address) const LOCKS_EXCLUDED(mu_);
  // True when `run` is in the line of `address` and not at its head.
  bool Behind(const std::string& address, uint64_t run) const LOCKS_EXCLUDED(mu_);
  // When `run` is in the line and not at its head: calls `park` (lock held) and
  // returns true. Otherwise false (the run may try the printer).
  bool ParkBehind(const std::string& address, uint64_t run, const std::function<void()>& park)
      LOCKS_EXCLUDED(mu_);
  // What the head learnt; kept for the line.
  void Note(const std::string& address, Notes notes) LOCKS_EXCLUDED(mu_);
  std::optional<Notes> NotesOf(const std::string& address) const LOCKS_EXCLUDED(mu_);
  // Takes `run` out of the line (when it is in it); a new head is woken.
  void Leave(const std::string& address, uint64_t run) LOCKS_EXCLUDED(mu_);
  // Every line, by address.
  std::vector<Line> Lines() const LOCKS_EXCLUDED(mu_);

 private:
  struct Member {
    uint64_t run = 0;
    SystemTime since;
    std::function<void()> wake;
  };
  struct Queue {
    std::list<Member> members;  // the head first
    Notes notes;
  };

  bool BehindLocked(const std::string& address, uint64_t run) const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable Mutex mu_;
  std::map<std::string, Queue, std::less<>> lines_ GUARDED_BY(mu_);
};

}  // namespace plovex::jobs
