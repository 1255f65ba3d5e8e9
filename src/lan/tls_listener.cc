/*
 * Runs an HTTPS server on a detached thread and keeps the server alive until nobody can still be
 * inside it. Start binds in the caller, counts the thread and shares one State with it. The thread
 * serves, waits for a Stop to have left the server's shutdown, destroys the server and then takes
 * itself off the count, which is what an owner's Wait blocks on.
 */
#include "lan/tls_listener.h"

#include <thread>

#include "common/log.h"

namespace plovex::lan {

void ServingThreads::Add() {
  MutexLock lock(&mu_);
  ++running_;
}

void ServingThreads::Done() {
  MutexLock lock(&mu_);
  if (--running_ == 0) idle_.SignalAll();
}

void ServingThreads::Wait() {
  MutexLock lock(&mu_);
  while (running_ != 0) idle_.Wait(&mu_);
}

struct TlsListener::State {
  std::unique_ptr<http::HttpServer> server;  // set before the thread starts
  Mutex mu;
  CondVar stopped_cv;
  bool stopped GUARDED_BY(mu) = false;  // a Stop returned
  int stopping GUARDED_BY(mu) = 0;      // Stop calls inside server->Shutdown
};

Result<std::shared_ptr<TlsListener>> TlsListener::Start(const std::string& address,
                                                        http::Handler handler,
                                                        http::TlsIdentity identity,
                                                        std::shared_ptr<ServingThreads> threads) {
  http::ServerOptions options;
  options.tls = std::move(identity);
  auto state = std::make_shared<State>();
  state->server = std::make_unique<http::HttpServer>(std::move(handler), std::move(options));
  // A failed bind returns before the thread is counted, so there is no count to undo.
  if (Status st = state->server->Listen(address); !st.ok()) return st;
  // Counted before the thread exists; otherwise a Wait right after Start could see zero and return
  // too early.
  threads->Add();
  std::thread([state, threads] {
    Status st = state->server->Serve();
    if (!st.Is(Code::kServerClosed)) log::Printf("LAN HTTPS stopped: {}", st.message());
    {
      // A Serve that ended by itself also waits here, so a later Stop still finds a server. With
      // two Stops at once, the first to finish sets stopped while stopping is still 1, and the
      // server stays until the second has left Shutdown.
      MutexLock lock(&state->mu);
      while (!state->stopped || state->stopping != 0) state->stopped_cv.Wait(&state->mu);
    }
    state->server.reset();  // waits for the listener's own threads
    threads->Done();
  }).detach();
  return std::shared_ptr<TlsListener>(new TlsListener(std::move(state)));
}

TlsListener::~TlsListener() {
  // A listener dropped without Stop (never expected) still ends its thread.
  Stop(std::chrono::steady_clock::now()).IgnoreError();
}

Status TlsListener::Stop(std::chrono::steady_clock::time_point deadline) {
  {
    MutexLock lock(&state_->mu);
    if (state_->stopped) return Status::OK();
    ++state_->stopping;
  }
  Status st = state_->server->Shutdown(deadline);
  {
    MutexLock lock(&state_->mu);
    state_->stopped = true;
    --state_->stopping;
  }
  state_->stopped_cv.SignalAll();
  return st;
}

}  // namespace plovex::lan
