/*
 * Keeps a bounded, mutex-guarded history of requests, and gives the peer programs a loopback check
 * and a signal wait that ends them.
 */
#include "dev_peer/request_log.h"

#include <pthread.h>

#include "common/host_port.h"
#include "common/ip_address.h"
#include "common/strings.h"

namespace plovex::devpeer {

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ToLowerAscii(key) == ToLowerAscii(name)) return value;
  }
  return {};
}

void RequestLog::Record(const http::Request& req) {
  std::lock_guard lock(mu_);
  requests_.push_back(RecordedRequest{req.method, req.target, req.headers.fields(), req.body});
  // Each call adds one entry, so dropping one is enough to keep the limit.
  if (requests_.size() > keep_) requests_.pop_front();
}

http::Next RequestLog::RecordWhenRead(http::Request& req, http::Next next) {
  if (!next) {
    Record(req);
    return next;
  }
  // The wrapper holds this, so the log must outlive the step. Recording comes first, so a request
  // whose handler blocks is already visible.
  next.fn = [this, fn = std::move(next.fn)](http::Request& r, http::Response& s) {
    Record(r);
    fn(r, s);
  };
  return next;
}

std::vector<RecordedRequest> RequestLog::Requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

bool ListensOnLoopback(std::string_view listen) {
  auto hp = SplitHostPort(listen);
  // ":8787" has an empty host and is refused.
  return hp.ok() && !hp->host.empty() && IsLoopbackText(hp->host);
}

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A blocked signal stays pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void WaitForStop(const sigset_t& signals) {
  int sig = 0;
  sigwait(&signals, &sig);
}

}  // namespace plovex::devpeer
