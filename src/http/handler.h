#pragma once
// Handler: what a listener runs for each request.
//
// `serve` builds the response and does no I/O of its own. It runs on the listener's
// I/O thread when `blocking` is empty or answers false for the request, and on a
// worker thread otherwise, so handlers that wait on the printing system, the disk
// or a network peer must be reported as blocking.

#include <functional>

#include "http/message.h"

namespace plovex::http {

struct Handler {
  std::function<void(Request&, Response&)> serve;
  std::function<bool(const Request&)> blocking;
};

}  // namespace plovex::http
