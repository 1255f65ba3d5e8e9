#pragma once
// Context: a cancellation signal with an optional deadline, shared by everything
// that works on behalf of one operation (a print attempt, a refresh, a request to
// a peer). Built on std::stop_source.
//
// - Contexts form a tree: cancelling a parent cancels all children; a child's
//   deadline is the earlier of its own and its parent's.
// - Cancel() and reaching the deadline are the same event for waiters and
//   callbacks; Err() tells them apart ("context canceled" / "context deadline
//   exceeded", codes kCancelled / kDeadlineExceeded).
// - OnCancel registers a callback run once when the context ends (at once, on the
//   calling thread, if it has already ended). Used to kill a child process, close
//   a socket or abort a transfer. Deadlines fire from one process-wide timer thread,
//   so callbacks may run on that thread; they must be short and must not block.
//
// Thread safety: a Context is a cheap handle (shared state); every operation may be
// called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/status.h"

namespace plovex {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Same as Background(); lets records hold a Context member.
  Context();

  // Registration of an OnCancel callback; unregisters when destroyed. Destroying
  // it waits for a callback that is running on another thread to finish.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept = default;
    Callback& operator=(Callback&&) noexcept = default;
    ~Callback();

   private:
    friend class Context;
    std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
  };

  // A context that is never cancelled and has no deadline.
  static Context Background();
  // A child of `parent` with its own cancel (Cancel() on the returned context).
  static Context WithCancel(const Context& parent);
  // A child of `parent` that also ends at `deadline` / after `timeout`.
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context and every child. Idempotent. Cancelling Background() is a no-op.
  void Cancel() const;

  bool Done() const;
  // OK while not done; otherwise "context canceled" or "context deadline exceeded".
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Stop is requested on this token when the context ends. Background()'s token
  // cannot stop (stop_possible() is false).
  std::stop_token token() const;

  // Sleeps for `d` or until the context ends. Returns true when the full time
  // passed, false when the context ended first.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends (never returns for Background()).
  void Wait() const;

  [[nodiscard]] Callback OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace plovex
