#pragma once
// TlsListener: the LAN HTTPS listener, one TLS HttpServer serving on a thread of its
// own.
//
// Start binds (its error, e.g. an address in use, comes back at once) and starts the
// serving thread. Stop shuts the server down gracefully within a deadline; it may be
// called from any thread, also from a request handler of this very listener (whose
// own request then counts as active until the deadline). The HttpServer is destroyed
// on the serving thread once serving ended and Stop returned, so no handler thread
// ever waits for itself.
//
// Every serving thread is counted in the ServingThreads given to Start; the owner
// waits for that count to reach zero before the objects the handlers use go away.
//
// Thread safety: Stop may be called concurrently and more than once.

#include <chrono>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/status.h"
#include "http/handler.h"
#include "http/server.h"

namespace plovex::lan {

class ServingThreads {
 public:
  void Add();
  void Done();
  // Blocks until every counted thread called Done.
  void Wait();

 private:
  Mutex mu_;
  CondVar idle_;
  int running_ GUARDED_BY(mu_) = 0;
};

class TlsListener {
 public:
  static Result<std::shared_ptr<TlsListener>> Start(const std::string& address,
                                                    http::Handler handler,
                                                    http::TlsIdentity identity,
                                                    std::shared_ptr<ServingThreads> threads);
  ~TlsListener();

  // Graceful shutdown; "context deadline exceeded" when it had to give up.
  Status Stop(std::chrono::steady_clock::time_point deadline);

  struct State;  // shared with the serving thread

 private:
  explicit TlsListener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State> state_;
};

}  // namespace plovex::lan
