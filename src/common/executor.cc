/*
 * Feeds one first-in, first-out queue from direct posts, due or expedited timers and shutdown, and
 * has worker threads drain it. State that changes is guarded by mu_, which is released while a
 * task runs, so tasks can call back into the pool. A worker cannot join itself: on ending it
 * leaves its id in exited_, and a later Post or the destructor joins it.
 */
#include "common/executor.h"

namespace plovex {

Executor::Executor(int max_threads, Clock::duration idle_timeout)
    : max_threads_(max_threads < 1 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

Executor::~Executor() {
  std::thread timer;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // Waiting timers run now: their tasks see that their work has ended.
    for (auto& [key, fn] : timers_) queue_.push_back(std::move(fn));
    timers_.clear();
    timer_due_.clear();
    // Joined below without mu_, since TimerLoop has to retake the lock to see stopping_ and
    // return.
    timer = std::move(timer_thread_);
    if (!queue_.empty()) MaybeSpawnLocked();
    work_cv_.SignalAll();
    timer_cv_.SignalAll();
  }
  if (timer.joinable()) timer.join();
  // Workers leave once the queue is empty and stopping_ is set; tasks they run may
  // still post, so wait for the count rather than for a snapshot of threads.
  for (;;) {
    std::map<std::thread::id, std::thread> workers;
    {
      MutexLock lock(&mu_);
      workers.swap(workers_);
      exited_.clear();
    }
    if (workers.empty()) break;
    for (auto& [id, t] : workers) t.join();
  }
}

void Executor::Post(Task fn) {
  ReapExited();
  MutexLock lock(&mu_);
  queue_.push_back(std::move(fn));
  MaybeSpawnLocked();
  work_cv_.Signal();
}

uint64_t Executor::PostAfter(Clock::duration delay, Task fn) {
  MutexLock lock(&mu_);
  const uint64_t id = ++next_timer_;
  if (stopping_) {
    queue_.push_back(std::move(fn));
    MaybeSpawnLocked();
    work_cv_.Signal();
    return id;
  }
  const Clock::time_point due = Clock::now() + delay;
  // The id in the key keeps timers with the same due time apart; timer_due_ finds that key from
  // the id, so both maps must change together.
  timers_.emplace(std::make_pair(due, id), std::move(fn));
  timer_due_.emplace(id, due);
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { TimerLoop(); });
  timer_cv_.Signal();
  return id;
}

bool Executor::Expedite(uint64_t timer) {
  MutexLock lock(&mu_);
  auto due = timer_due_.find(timer);
  if (due == timer_due_.end()) return false;
  auto it = timers_.find(std::make_pair(due->second, timer));
  queue_.push_back(std::move(it->second));
  timers_.erase(it);
  timer_due_.erase(due);
  MaybeSpawnLocked();
  work_cv_.Signal();
  timer_cv_.Signal();
  return true;
}

int Executor::threads() const {
  MutexLock lock(&mu_);
  return threads_;
}

size_t Executor::queued() const {
  MutexLock lock(&mu_);
  return queue_.size();
}

void Executor::MaybeSpawnLocked() {
  // A signalled worker counts as idle until it wakes, so idle_ is compared with the queue length:
  // with idle_ 1 and two queued tasks, one more thread starts.
  if (idle_ >= static_cast<int>(queue_.size()) || threads_ >= max_threads_) return;
  ++threads_;
  // The new thread blocks on mu_ until the caller releases it, so its workers_ entry exists before
  // it can end.
  std::thread t([this] { WorkerLoop(); });
  workers_.emplace(t.get_id(), std::move(t));
}

void Executor::ReapExited() {
  std::vector<std::thread> done;
  {
    MutexLock lock(&mu_);
    for (const auto& id : exited_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second));
      workers_.erase(it);
    }
    exited_.clear();
  }
  for (auto& t : done) t.join();
}

void Executor::WorkerLoop() {
  mu_.Lock();
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const Clock::time_point give_up = Clock::now() + idle_timeout_;
      bool timed_out = false;
      while (queue_.empty() && !stopping_ && !timed_out) {
        timed_out = !work_cv_.WaitUntil(&mu_, give_up);
      }
      --idle_;
      // A task may arrive just as the wait expires. Post may have counted this worker as idle and
      // made no thread, so the queue is checked again before leaving.
      if (timed_out && queue_.empty() && !stopping_) break;  // idle for too long
      continue;
    }
    Task fn = std::move(queue_.front());
    queue_.pop_front();
    mu_.Unlock();
    fn();
    fn = nullptr;  // release what the task held before taking the lock again
    mu_.Lock();
  }
  --threads_;
  exited_.push_back(std::this_thread::get_id());
  mu_.Unlock();
}

void Executor::TimerLoop() {
  MutexLock lock(&mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.Wait(&mu_);
      continue;
    }
    auto first = timers_.begin();
    // Copied because the wait releases mu_, and Expedite may erase the entry meanwhile.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      timer_cv_.WaitUntil(&mu_, due);
      continue;
    }
    queue_.push_back(std::move(first->second));
    timer_due_.erase(first->first.second);
    timers_.erase(first);
    MaybeSpawnLocked();
    work_cv_.Signal();
  }
}

}  // namespace plovex
