#pragma once
// Server: the composition root of the agent process. It builds the services (the
// configuration store, the printer cache, the jobs service, the pull controller, the
// LAN service and the cloud fleet), wires the API's routes (agent/api/) into the
// request chain (Handler) and runs the lifecycle: New -> Listen -> Serve -> Shutdown.
//
// Absent components (a store that could not be opened) are a normal state: every
// endpoint answers as it does without them.
//
// Push events (GET /v1/events): every change of a job's state or printer side that the
// job store makes, and every change of a printer's state or reasons that a printer
// listing finds, goes to the event hub; while a stream is open the printer cache is
// refreshed every 10 s so that printer changes are found. When a pairing ends, the
// configuration store tells it and the streams that pairing's app opened end.
//
// Thread safety: Listen and Serve are called once each; Shutdown may be called from another
// thread (the managed run's main thread). Handlers run on many threads at once and
// reach mutable state only through the services, each with its own lock.
// The destructor ends the HTTPS listener, the pull loops, the fleet loop and the job
// runs, in that order (jobs stay as last stored and are taken up at the next start).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/origin_policy.h"
#include "common/caller.h"
#include "common/context.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "config/config_store.h"
#include "config/pair_throttle.h"
#include "events/event_hub.h"
#include "fleet/fleet.h"
#include "http/handler.h"
#include "http/server.h"
#include "jobs/service.h"
#include "lan/service.h"
#include "printer/cache.h"
#include "printer/ipp_client.h"
#include "pull/controller.h"

namespace plovex::agent {

// Start-up settings, filled from the environment by the entry point.
struct Config {
  std::string address;
  std::string token;
  std::vector<std::string> allowed_origins;
  std::string config_path;
  std::string job_store_path;
};

inline constexpr char kDefaultAddress[] = "0.0.0.0:9419";
inline constexpr char kLanGuardMessage[] =
    "This Print Agent is only available on this computer. Turn on \u201cShare printers on "
    "this network\u201d in the agent window.";

class Server {
 public:
  // Never fails; components that cannot be opened are logged and left absent.
  static std::unique_ptr<Server> New(Config config);
  ~Server();

  // Starts the LAN HTTPS listener when sharing is on (a failure is logged, not
  // returned), binds the plain HTTP listener (after a failure, once more on the
  // loopback address of the same port, logged), also on [::1] when it listens on
  // 127.0.0.1 or on an IPv4-only wildcard (no IPv6 here: nothing is said), and only
  // then logs the listening line and the pairing code. A failure is the plain bind's;
  // an address in use has Code::kAlreadyExists. When an address the agent wanted is
  // held by a program of another user account (the socket's owner, net/socket_owner.h),
  // port_conflict() says "Another program is using port <port> on this network" (also
  // logged with the owner's user id): it answers LAN devices, or local apps on [::1],
  // in the agent's place.
  Status Listen();
  // After a successful Listen: starts the background work and serves until Shutdown
  // (kServerClosed).
  Status Serve();
  // Listen, then Serve.
  Status ListenAndServe();
  // Stops the listeners within one 10-second deadline and folds the job store's
  // journal into its file. Returns the first error.
  Status Shutdown();

  // A new, independent request chain (route table and middleware) without the LAN
  // guard.
  http::Handler Handler();

  // The listener address in use: the fall-back address once it was tried (also when
  // binding it failed).
  std::string address() const LOCKS_EXCLUDED(config_mu_);
  // Why LAN sharing is blocked (see Listen); empty when it is not.
  std::string port_conflict() const LOCKS_EXCLUDED(config_mu_);

  // The services, valid for the server's life (tests and benchmarks reach them).
  jobs::JobService& jobs() { return *jobs_; }
  events::EventHub& events() { return *events_; }
  pull::PullController& pull() { return *pull_; }

 private:
  explicit Server(Config config);

  // The access check of token routes (fixed token, paired tokens, or the
  // development switch PLOVEX_AGENT_ALLOW_UNPAIRED, read once at start-up): who the
  // token says the caller is, nullopt when it admits nobody.
  std::optional<Caller> Authenticate(const http::Request& req) const;
  Status BindHttp(const std::string& address);
  // The plain listener's outermost stage.
  http::Handler LanGuard(http::Handler next);
  OriginPolicy NewOriginPolicy() const LOCKS_EXCLUDED(config_mu_);
  // The cloud fleet with its heartbeat (printers and the job queue).
  std::unique_ptr<fleet::Fleet> NewFleet();
  class JobsGate;

  // Declared first, so it goes last: the job store, the printer cache and the HTTP
  // servers' streams call it until they are gone.
  std::unique_ptr<events::EventHub> events_;

  // Fixed at start-up: the access check reads no lock and no environment.
  const std::string fixed_token_;
  const bool allow_unpaired_;

  mutable Mutex config_mu_;
  Config config_ GUARDED_BY(config_mu_);  // Address changes on fall-back
  std::string port_conflict_ GUARDED_BY(config_mu_);

  std::shared_ptr<printer::IppClient> ipp_;            // the printing system over IPP
  std::unique_ptr<printer::Cached> printers_;          // the printing system, cached for 15 s
  std::unique_ptr<config::ConfigStore> config_store_;  // absent when it could not be opened
  config::PairThrottle pair_throttle_;                 // holds its own lock and counters

  // Parent of request-bound work that outlives no request (listings, the test print).
  const Context lifetime_ = Context::WithCancel(Context::Background());

  // The services, declared after what they use. The destructor ends the LAN service
  // first (its HTTPS handlers use all the others), then the pull loops (they submit
  // jobs), the fleet loop (it reads the job store) and the job runs.
  std::unique_ptr<jobs::JobService> jobs_;
  // What the printer listing's observer uses of jobs_; closed before jobs_ goes.
  std::shared_ptr<JobsGate> jobs_gate_;
  std::unique_ptr<pull::PullController> pull_;
  std::unique_ptr<lan::LanService> lan_;
  std::unique_ptr<fleet::Fleet> fleet_;

  Mutex http_mu_;
  std::shared_ptr<http::HttpServer> http_server_ GUARDED_BY(http_mu_);
};

}  // namespace plovex::agent
