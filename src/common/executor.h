#pragma once
// Executor: runs background work on a bounded pool of threads, plus delayed work
// from one timer thread. The agent's background work (job attempts, back-off waits)
// goes through one Executor, so the number of threads stays bounded however many
// jobs are waiting.
//
// - Post(fn): runs fn on a pool thread as soon as one is free. Threads are made on
//   demand, at most `max_threads`; a thread idle for `idle_timeout` ends. Tasks run
//   in the order they were posted when they have to wait for a thread.
// - PostAfter(delay, fn): posts fn once `delay` has passed. Expedite(id) posts a
//   still-waiting timer's fn at once (used when a wait is cancelled); it returns
//   false when the timer has already fired.
// - The destructor posts every waiting timer at once, runs every queued task to its
//   end (tasks may post more; they run too) and joins the threads. Tasks must
//   therefore notice the end of their work (usually a cancelled Context) and not
//   repost for ever.
//
// Tasks must not throw. Thread safety: every operation may be called from any
// thread, including from tasks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace plovex {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  explicit Executor(int max_threads, Clock::duration idle_timeout = std::chrono::seconds(10));
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Post(Task fn);
  uint64_t PostAfter(Clock::duration delay, Task fn);
  bool Expedite(uint64_t timer);

  // Threads alive now, and tasks queued for a thread (for tests and diagnostics).
  int threads() const;
  size_t queued() const;

 private:
  void WorkerLoop() LOCKS_EXCLUDED(mu_);
  void TimerLoop() LOCKS_EXCLUDED(mu_);
  // Makes a thread when a task waits and no thread is idle.
  void MaybeSpawnLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Joins threads that have ended.
  void ReapExited() LOCKS_EXCLUDED(mu_);

  const int max_threads_;
  const Clock::duration idle_timeout_;

  mutable Mutex mu_;
  CondVar work_cv_;   // a task was queued, or stopping
  CondVar timer_cv_;  // timers changed, or stopping
  std::deque<Task> queue_ GUARDED_BY(mu_);
  std::map<std::pair<Clock::time_point, uint64_t>, Task> timers_ GUARDED_BY(mu_);
  std::map<uint64_t, Clock::time_point> timer_due_ GUARDED_BY(mu_);
  uint64_t next_timer_ GUARDED_BY(mu_) = 0;
  int threads_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> workers_ GUARDED_BY(mu_);
  std::vector<std::thread::id> exited_ GUARDED_BY(mu_);
  std::thread timer_thread_ GUARDED_BY(mu_);
};

}  // namespace plovex
