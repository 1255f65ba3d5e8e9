#pragma once
// What the development peers (plovex-dev-fleet, plovex-dev-tenant) share: the log of
// the requests they received, and the start-up rules of their programs.
//
// Thread safety: a RequestLog may be used from any number of threads at once.

#include <csignal>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace plovex::devpeer {

// One request as a peer received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // first value, case-insensitive name
};

// The last `keep` requests, oldest first.
class RequestLog {
 public:
  explicit RequestLog(std::size_t keep) : keep_(keep) {}

  void Record(const http::Request& req);
  // Routing runs before the body is read: a routed step is wrapped so that its request
  // is recorded once the body is there; a request answered by routing is recorded now.
  http::Next RecordWhenRead(http::Request& req, http::Next next);
  std::vector<RecordedRequest> Requests() const;

 private:
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::deque<RecordedRequest> requests_;  // guarded by mu_
};

// True when `listen` ("host:port") names a loopback address literally (a name such as
// "localhost" would need a look-up): the peers serve this computer only.
bool ListensOnLoopback(std::string_view listen);

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts later, so
// that WaitForStop can take them; call it before starting the peer.
sigset_t BlockStopSignals();
void WaitForStop(const sigset_t& signals);

}  // namespace plovex::devpeer
