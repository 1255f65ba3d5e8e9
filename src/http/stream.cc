/*
 * Hands chunks from senders to the connection through a queue under one mutex. Send queues and
 * wakes, Take empties the queue, and Written gives the room back later, so bytes still being
 * written count against the bound. Finish is the final state: it drops what is left and makes
 * later calls to Send fail.
 */
#include "http/stream.h"

#include <utility>

namespace plovex::http {

Stream::Stream(std::size_t max_queued_bytes) : max_queued_bytes_(max_queued_bytes) {}

bool Stream::Send(std::string chunk) {
  std::function<void()> wake;
  bool sent = false;
  {
    MutexLock lock(&mu_);
    if (ended_ || closing_ || cut_) return false;
    // With a bound of 10 and 6 bytes counted, a chunk of 4 still fits, but one of 5 cuts the
    // stream.
    if (queued_bytes_ + chunk.size() > max_queued_bytes_) {
      // The reader does not keep up: cut, never buffered past the bound.
      cut_ = true;
      queue_.clear();
      // Woken even when a wake is on its way: a write that waits for the reader
      // must not keep the cut from being seen.
      woken_ = false;
    } else {
      queued_bytes_ += chunk.size();
      queue_.push_back(std::move(chunk));
      sent = true;
    }
    WakeLocked(&wake);
  }
  if (wake) wake();
  return sent;
}

void Stream::Close() {
  std::function<void()> wake;
  {
    MutexLock lock(&mu_);
    if (ended_ || closing_ || cut_) return;
    closing_ = true;
    WakeLocked(&wake);
  }
  if (wake) wake();
}

void Stream::SetOnEnd(std::function<void()> fn) {
  {
    MutexLock lock(&mu_);
    if (!ended_) {
      on_end_ = std::move(fn);
      return;
    }
  }
  // The stream had already ended, so the callback runs at once on the caller's thread instead of
  // being lost.
  if (fn) fn();
}

void Stream::SetOnShutdown(std::function<void()> fn) {
  MutexLock lock(&mu_);
  on_shutdown_ = std::move(fn);
}

bool Stream::ended() const {
  MutexLock lock(&mu_);
  return ended_;
}

bool Stream::cut() const {
  MutexLock lock(&mu_);
  return cut_;
}

std::size_t Stream::queued_bytes() const {
  MutexLock lock(&mu_);
  return queued_bytes_;
}

void Stream::Attach(std::function<void()> wake) {
  std::function<void()> now;
  {
    MutexLock lock(&mu_);
    wake_ = std::move(wake);
    woken_ = false;
    // Chunks sent before this point woke nobody, as wake_ was empty.
    if (!queue_.empty() || closing_ || cut_) WakeLocked(&now);
  }
  if (now) now();
}

Stream::State Stream::Take(std::vector<std::string>* out) {
  MutexLock lock(&mu_);
  // Reset under the same lock that empties the queue, so a chunk sent after this Take causes a new
  // wake.
  woken_ = false;
  if (cut_) return State::kCut;
  while (!queue_.empty()) {
    out->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return closing_ ? State::kClosing : State::kOpen;
}

void Stream::Written(std::size_t bytes) {
  MutexLock lock(&mu_);
  // Stops at zero because the unsigned count would wrap, as when Written comes after Finish has
  // reset it.
  queued_bytes_ = bytes > queued_bytes_ ? 0 : queued_bytes_ - bytes;
}

void Stream::Shutdown() {
  std::function<void()> hook;
  {
    MutexLock lock(&mu_);
    if (shutdown_called_ || ended_) return;
    shutdown_called_ = true;
    hook = std::move(on_shutdown_);
    on_shutdown_ = nullptr;
  }
  if (hook) hook();
  // Comes after the hook, since Send refuses chunks once closing_ is set.
  Close();
}

void Stream::Finish() {
  std::function<void()> on_end;
  {
    MutexLock lock(&mu_);
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    wake_ = nullptr;
    on_shutdown_ = nullptr;
    on_end = std::move(on_end_);
    on_end_ = nullptr;
  }
  if (on_end) on_end();
}

void Stream::WakeLocked(std::function<void()>* wake) {
  if (woken_ || !wake_) return;
  woken_ = true;
  *wake = wake_;
}

}  // namespace plovex::http
