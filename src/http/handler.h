#pragma once
// Handler: what a listener runs for each request.
//
// A request is routed once. The handler runs on the listener's I/O thread, must not
// block, and either answers at once (it fills the response and returns an empty
// Next: guards, preflights, 404/405/301) or returns the Next step that completes
// the response. The server runs that step on the I/O thread when its `exec` is
// kInline and on its worker pool when it is kWorker, so steps that wait on the
// printing system, the disk or a network peer must be kWorker. Neither part does
// I/O of its own.
//
// The handler runs as soon as the request's header is read, before any byte of its
// body: a guard or a route that answers at once never makes the server read a body.
// The Next step names the body limit of its route; the server reads the body (at most
// that many bytes, and never more than its own limit) and then runs the step. A body
// over the limit is not read: the step sees Request::body_too_large and an empty
// body, and the connection closes after its answer.
//
// A step may answer with a stream (Response::stream, stream.h) instead of a body: the
// server writes the header once the step returns and then the stream's chunks as the
// route's owner queues them, on the connection's I/O thread, until the stream ends.
// Routes that stream are normally kInline: opening a stream is memory-only work.

#include <cstddef>
#include <functional>

#include "http/message.h"

namespace plovex::http {

enum class Exec { kInline, kWorker };

// The body limit of routes whose bodies are small records (pairing, settings,
// configuration): 64 KiB.
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;
// No limit of the step's own: the server's limit applies.
inline constexpr std::size_t kServerBodyLimit = 0;

struct Next {
  std::function<void(Request&, Response&)> fn;  // empty: the response is complete
  Exec exec = Exec::kInline;
  std::size_t body_limit = kServerBodyLimit;  // bytes; the server's own limit still applies

  explicit operator bool() const { return static_cast<bool>(fn); }
};

using Handler = std::function<Next(Request&, Response&)>;

// Routes and completes `req` on the calling thread (tests, tools).
// The body limit of `next` applies as the server applies it.
inline Response ServeNow(const Handler& handler, Request& req) {
  Response res;
  if (Next next = handler(req, res)) {
    if (next.body_limit != kServerBodyLimit && req.body.size() > next.body_limit) {
      req.body.clear();
      req.body_too_large = true;
      res.close = true;
    }
    next.fn(req, res);
  }
  return res;
}

// A handler whose every request runs `fn` where `exec` says.
inline Handler HandlerOf(std::function<void(Request&, Response&)> fn, Exec exec = Exec::kInline) {
  return [fn = std::move(fn), exec](Request&, Response&) { return Next{fn, exec}; };
}

}  // namespace plovex::http
