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

#include <functional>

#include "http/message.h"

namespace plovex::http {

enum class Exec { kInline, kWorker };

struct Next {
  std::function<void(Request&, Response&)> fn;  // empty: the response is complete
  Exec exec = Exec::kInline;

  explicit operator bool() const { return static_cast<bool>(fn); }
};

using Handler = std::function<Next(Request&, Response&)>;

// Routes and completes `req` on the calling thread (tests, tools).
inline Response ServeNow(const Handler& handler, Request& req) {
  Response res;
  if (Next next = handler(req, res)) next.fn(req, res);
  return res;
}

// A handler whose every request runs `fn` where `exec` says.
inline Handler HandlerOf(std::function<void(Request&, Response&)> fn, Exec exec = Exec::kInline) {
  return [fn = std::move(fn), exec](Request&, Response&) { return Next{fn, exec}; };
}

}  // namespace plovex::http
