#pragma once
// Stream: a response body written piece by piece while the connection stays open
// (server-sent events and the like).
//
// A route answers with a stream by setting Response::stream; the server writes the
// response's status and header fields without a Content-Length (the body ends when
// the connection closes: the connection is never kept alive after a stream) and then
// every chunk queued with Send, in order, on the connection's own strand. No worker
// thread is held while a stream is open.
//
// - Send(chunk) queues a chunk and returns at once. The bytes queued and not yet
//   written are bounded by `max_queued_bytes`: a chunk that would take them past the
//   bound cuts the stream (a reader that does not keep up is never buffered without
//   bound): its queue is dropped, the connection is closed, and Send returns false.
//   Send also returns false once the stream has ended for any reason.
// - Close() ends the stream once what is queued is written; the connection then
//   closes.
// - The stream ends (ended() true) when it was closed and written, cut, when the
//   peer closes the connection or stops taking bytes for the server's stream write
//   time-out, when the server stops, or when its response could not be written. The
//   end callback (SetOnEnd) is then called once, never from inside Send or Close:
//   owners keep a set of open streams and drop the stream there.
// - When the server shuts down while the stream is open, the shutdown callback
//   (SetOnShutdown) is called once first, on the connection's I/O thread, so that the
//   owner can Send a last chunk; the stream is then closed as by Close(). It must not
//   block.
//
// Ownership: shared by the route's owner (which sends) and the connection (which
// writes). A stream whose response is never written (a handler that failed) ends
// only by its bound or by Close.
// Thread safety: every member may be called from any thread. The callbacks are
// called without the stream's lock held, so they may call Send and Close.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace plovex::http {

// Default bound on the bytes a stream holds queued and not yet written.
inline constexpr std::size_t kDefaultStreamQueueBytes = 1 << 20;

template <typename StreamType>
class Session;

class Stream {
 public:
  explicit Stream(std::size_t max_queued_bytes = kDefaultStreamQueueBytes);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool Send(std::string chunk) LOCKS_EXCLUDED(mu_);
  void Close() LOCKS_EXCLUDED(mu_);

  void SetOnEnd(std::function<void()> fn) LOCKS_EXCLUDED(mu_);
  void SetOnShutdown(std::function<void()> fn) LOCKS_EXCLUDED(mu_);

  bool ended() const LOCKS_EXCLUDED(mu_);
  // True when the stream was cut for going over its bound.
  bool cut() const LOCKS_EXCLUDED(mu_);
  std::size_t queued_bytes() const LOCKS_EXCLUDED(mu_);
  std::size_t max_queued_bytes() const { return max_queued_bytes_; }

 private:
  template <typename StreamType>
  friend class Session;

  // What the connection finds when it takes the queue.
  enum class State { kOpen, kClosing, kCut };
  // The connection's side (Session, on its strand).
  // Sets what to call (outside the lock) when chunks are queued or the stream closes;
  // calls it at once when something is waiting.
  void Attach(std::function<void()> wake) LOCKS_EXCLUDED(mu_);
  // Moves the queued chunks into `out`; they stay counted until Written.
  State Take(std::vector<std::string>* out) LOCKS_EXCLUDED(mu_);
  void Written(std::size_t bytes) LOCKS_EXCLUDED(mu_);
  // The server stops: the shutdown callback, then Close.
  void Shutdown() LOCKS_EXCLUDED(mu_);
  // The stream has ended: later Sends fail; the end callback runs (once).
  void Finish() LOCKS_EXCLUDED(mu_);
  // Wakes the connection when it is attached and not woken already.
  void WakeLocked(std::function<void()>* wake) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::size_t max_queued_bytes_;
  mutable Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::size_t queued_bytes_ GUARDED_BY(mu_) = 0;  // queued plus being written
  bool closing_ GUARDED_BY(mu_) = false;
  bool cut_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;  // a wake is on its way to the connection
  bool shutdown_called_ GUARDED_BY(mu_) = false;
  std::function<void()> wake_ GUARDED_BY(mu_);
  std::function<void()> on_end_ GUARDED_BY(mu_);
  std::function<void()> on_shutdown_ GUARDED_BY(mu_);
};

}  // namespace plovex::http
