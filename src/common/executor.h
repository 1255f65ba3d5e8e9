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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
  void WorkerLoop();
  void TimerLoop();
  // Makes a thread when a task waits and no thread is idle. Needs mu_.
  void MaybeSpawnLocked();
  // Joins threads that have ended. Needs mu_ not held.
  void ReapExited();

  const int max_threads_;
  const Clock::duration idle_timeout_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;                                // a task was queued, or stopping
  std::condition_variable timer_cv_;                               // timers changed, or stopping
  std::deque<Task> queue_;                                         // guarded by mu_
  std::map<std::pair<Clock::time_point, uint64_t>, Task> timers_;  // guarded by mu_
  std::map<uint64_t, Clock::time_point> timer_due_;                // guarded by mu_
  uint64_t next_timer_ = 0;                                        // guarded by mu_
  int threads_ = 0;                                                // guarded by mu_
  int idle_ = 0;                                                   // guarded by mu_
  bool stopping_ = false;                                          // guarded by mu_
  std::map<std::thread::id, std::thread> workers_;                 // guarded by mu_
  std::vector<std::thread::id> exited_;                            // guarded by mu_
  std::thread timer_thread_;                                       // guarded by mu_
};

}  // namespace plovex
