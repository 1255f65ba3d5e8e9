#include "common/context.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace plovex {

struct Context::State {
  explicit State(bool background)
      : source(background ? std::stop_source(std::nostopstate) : std::stop_source()),
        background(background) {}

  // Ends the context with `why` unless it has already ended. The reason is
  // stored before the stop request so that Err() never sees a stopped context
  // without a reason.
  void End(const Status& why) {
    if (background) return;
    {
      MutexLock lock(&mu);
      if (!err.ok()) return;
      err = why;
    }
    source.request_stop();
  }

  Status Reason() {
    MutexLock lock(&mu);
    return err;
  }

  std::stop_source source;
  const bool background;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;

  Mutex mu;
  Status err GUARDED_BY(mu);  // set once, before source.request_stop()

  // Declared last: destroyed first, so it never runs on a half-destroyed State.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

namespace {

Status CanceledError() { return Status::Error("context canceled", Code::kCancelled); }
Status DeadlineError() {
  return Status::Error("context deadline exceeded", Code::kDeadlineExceeded);
}

// The process-wide deadline timer: one thread, started on first use, never
// stopped or destroyed (safe at exit and during static destruction).
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::function<void()> fire) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    bool earliest = queue_.empty() || when < queue_.top().when;
    queue_.push(Entry{when, std::move(fire)});
    if (earliest) cv_.Signal();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::function<void()> fire;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  // Never returns; the lock is dropped while a callback runs.
  void Run() LOCKS_EXCLUDED(mu_) {
    mu_.Lock();
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.WaitUntil(&mu_, when);
        continue;
      }
      std::function<void()> fire = queue_.top().fire;
      queue_.pop();
      mu_.Unlock();
      fire();
      fire = nullptr;
      mu_.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // signalled when an earlier deadline is added
  bool started_ GUARDED_BY(mu_) = false;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_ GUARDED_BY(mu_);
};

}  // namespace

Context::Callback::~Callback() = default;

Context::Context() : Context(Background()) {}

Context Context::Background() {
  static State* background = new State(/*background=*/true);
  // Never destroyed: a non-owning shared_ptr.
  return Context(std::shared_ptr<State>(std::shared_ptr<State>(), background));
}

Context Context::WithCancel(const Context& parent) {
  auto state = std::shared_ptr<State>(new State(/*background=*/false));
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  State* child = state.get();
  State* up = parent.state_.get();
  // Runs at once when the parent has already ended.
  state->parent_link.emplace(up->source.get_token(),
                             std::function<void()>([child, up] { child->End(up->Reason()); }));
  return Context(std::move(state));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context ctx = WithCancel(parent);
  if (ctx.state_->deadline && *ctx.state_->deadline <= deadline) {
    return ctx;  // the parent ends first; its end reaches the child
  }
  ctx.state_->deadline = deadline;
  if (Clock::now() >= deadline) {
    ctx.state_->End(DeadlineError());
  } else if (!ctx.Done()) {
    std::weak_ptr<State> weak = ctx.state_;
    DeadlineTimer::Get().Add(deadline, [weak] {
      if (auto state = weak.lock()) state->End(DeadlineError());
    });
  }
  return ctx;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
}

void Context::Cancel() const { state_->End(CanceledError()); }

bool Context::Done() const { return state_->source.stop_requested(); }

Status Context::Err() const {
  if (!Done()) return Status::OK();
  return state_->Reason();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::token() const { return state_->source.get_token(); }

bool Context::WaitFor(Clock::duration d) const {
  std::stop_token stop = token();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  auto now = Clock::now();
  if (d > Clock::time_point::max() - now) {
    cv.wait(lock, stop, [] { return false; });
    return !stop.stop_requested();
  }
  cv.wait_until(lock, stop, now + d, [] { return false; });
  return !stop.stop_requested();
}

void Context::Wait() const {
  std::stop_token stop = token();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, stop, [] { return false; });
  if (!stop.stop_possible()) {
    // Background(): never ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

Context::Callback Context::OnCancel(std::function<void()> fn) const {
  Callback cb;
  cb.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(token(), std::move(fn));
  return cb;
}

}  // namespace plovex
