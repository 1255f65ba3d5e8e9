#pragma once
// Server: the one object of the agent process. It owns the stores, the printer
// cache, the HTTP listener and the handles of every background task, builds the
// request chain (Handler) and runs the lifecycle: New -> ListenAndServe -> Shutdown.
//
// Absent components (a store that could not be opened) are a normal state: every
// endpoint answers as it does without them.
//
// Thread safety: ListenAndServe is called once; Shutdown may be called from another
// thread (the managed run's main thread). Handlers run on many threads at once and
// reach mutable state only through the locks named below and the stores' own locks.
// Print jobs are processed by the JobRunner; the destructor cancels them and waits
// for the attempts in progress (the jobs stay as last stored and are taken up at the
// next start).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/health.h"
#include "agent/job_runner.h"
#include "agent/lan_addresses.h"
#include "agent/origin_policy.h"
#include "agent/tls_listener.h"
#include "common/context.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "config/config_store.h"
#include "config/pair_throttle.h"
#include "fleet/fleet.h"
#include "http/handler.h"
#include "http/router.h"
#include "http/server.h"
#include "jobs/job_store.h"
#include "jobs/printer_follower.h"
#include "lan/certificate.h"
#include "printer/cache.h"
#include "printer/ipp_client.h"
#include "pull/pull_client.h"

namespace plovex::agent {

// Start-up settings, filled from the environment by the entry point.
struct Config {
  std::string Address;
  std::string Token;
  std::vector<std::string> AllowedOrigins;
  std::string ConfigPath;
  std::string JobStorePath;
};

inline constexpr char kDefaultAddress[] = "0.0.0.0:9419";
// The answer to a token holder who is not this computer's own user when a route would
// change where the agent connects (tenant pull, cloud fleet).
inline constexpr char kOutboundSettingsMessage[] =
    "pull and fleet settings can only be changed on this computer";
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
  // loopback address of the same port, logged), and only then logs the listening line
  // and the pairing code. A failure is the plain bind's; an address in use has
  // Code::kAlreadyExists.
  Status Listen();
  // After a successful Listen: starts the background work and serves until Shutdown
  // (kServerClosed).
  Status Serve();
  // Listen, then Serve.
  Status ListenAndServe();
  // Stops the listeners within one 10-second deadline. Returns the first error.
  Status Shutdown();

  // A new, independent request chain (route table and middleware) without the LAN
  // guard.
  http::Handler Handler();

  // The listener address in use (the fall-back address once it was used).
  std::string address() const;

  // The access check of protected endpoints (fixed token, paired tokens, or the
  // development switch PLOVEX_AGENT_ALLOW_UNPAIRED, read once at start-up).
  bool authorized(const http::Request& req) const;

  // The job store, or nullptr when neither job file could be opened. Owned by the
  // server; valid for its life (health and diagnostics read its Stats). Waits until
  // the store is open (see openJobs).
  jobs::JobStore* jobStore() const {
    waitForJobs();
    return jobStore_.get();
  }

  // The one entry for new jobs (HTTP submission and the tenant pull). A code below
  // 400 means accepted (202 new, 200 id already known) and `status` is set; 400 and
  // above mean refused with `message`. Without a job store: 503 "job store is
  // unavailable". Never blocks on printing; it saves the store (a worker thread).
  struct QueueResult {
    jobs::JobStatus status;
    int code = 0;
    std::string message;
    bool queue_full = false;  // refused because the job queue is full (503)
  };
  QueueResult queueJob(jobs::Job job);

  // Number of job processing runs in progress (for tests and diagnostics).
  int64_t processingRuns() const {
    waitForJobs();
    return runner_->runs();
  }

  // The tenant pull (pull_handlers.cc). startPullLoop replaces the running loop by
  // one for the stored settings, or by none when a setting is empty; stopPullLoop
  // ends it. Neither waits for the old loop, which ends at its next look at its
  // context. pullStatus is the running client's status, or the empty status.
  void startPullLoop() LOCKS_EXCLUDED(pullMu_);
  void stopPullLoop() LOCKS_EXCLUDED(pullMu_);
  pull::PullStatus pullStatus() const LOCKS_EXCLUDED(pullMu_);
  // The interval (2 s) and HTTP settings of loops started afterwards; tests and
  // benchmarks shorten the interval and lengthen the time limits.
  void setPullLoopOptions(std::chrono::steady_clock::duration interval,
                          net::HttpClientOptions http = pull::PullHttpOptions())
      LOCKS_EXCLUDED(pullMu_);

 private:
  explicit Server(Config config);

  // Opens the job store (the fall-back file when the store's own cannot be used)
  // and starts the runner; the start-up purge comes with the recovery, once the
  // listener is bound. New runs it at once for a small jobs file and
  // on the start-up thread for a large one, whose reading would otherwise delay the
  // listener by a tenth of a second per 5,000 jobs: health answers meanwhile without
  // the queue, and everything that uses jobStore_ or runner_ waits (waitForJobs).
  // `path` is the job file; `fallback`: it is itself a fall-back file.
  void openJobs(const std::string& path, bool fallback) LOCKS_EXCLUDED(jobsMu_);
  void waitForJobs() const LOCKS_EXCLUDED(jobsMu_);
  bool jobsOpen() const LOCKS_EXCLUDED(jobsMu_);
  // Runs `fn` now when the jobs are open, otherwise on the start-up thread as soon as
  // they are.
  void whenJobsOpen(std::function<void()> fn) LOCKS_EXCLUDED(jobsMu_);

  Status bindHTTP(const std::string& address);
  bool lanShareOn() const;
  // The plain listener's outermost stage.
  http::Handler lanGuard(http::Handler next);
  void registerRoutes(http::Router& router);
  OriginPolicy newOriginPolicy() const;
  // Paths of the temporary directory used when a data file cannot be used.
  static std::string fallbackPath(std::string_view suffix);

  // Pairing endpoints.
  void pair(http::Request& req, http::Response& res, const OriginPolicy& policy);
  void unpair(http::Request& req, http::Response& res);
  void getPairings(http::Request& req, http::Response& res);
  // Printer listing.
  void listPrinters(http::Request& req, http::Response& res);
  // Job endpoints.
  void createJob(http::Request& req, http::Response& res);
  void getJob(http::Request& req, http::Response& res);
  void listJobs(http::Request& req, http::Response& res);
  void cancelJob(http::Request& req, http::Response& res);
  void retryJob(http::Request& req, http::Response& res);
  void testPrint(http::Request& req, http::Response& res);
  void getPrinter(http::Request& req, http::Response& res);

  // LAN sharing (lan_sharing.cc): POST /v1/settings, GET /v1/ca.crt and the HTTPS
  // listener on 0.0.0.0:9443. startTLSServer loads (or renews) the certificate, then
  // starts the listener unless it runs; stopTLSServer stops it gracefully within 5 s.
  // Every certificate loaded is kept as the PEM text GET /v1/ca.crt serves inline.
  // Certificate work (files, key parsing, generation) is never done holding
  // settingsMu_ or tlsMu_.
  void updateSettings(http::Request& req, http::Response& res);
  void lanCA(http::Request& req, http::Response& res);
  Status startTLSServer();
  Status startTLSServer(const lan::LANCertificate& cert);
  void stopTLSServer();
  std::string configPath() const;
  Result<lan::LANCertificate> lanCertificate();

  // Health, diagnostics and the status page (inline: memory only, except
  // diagnostics, which may list printers).
  void health(http::Response& res, const http::Request& req, const OriginPolicy& policy);
  void diagnostics(http::Request& req, http::Response& res);
  void support(http::Request& req, http::Response& res);
  void uiPage(http::Request& req, http::Response& res);
  // One snapshot of the components for health and diagnostics.
  HealthInputs healthInputs();

  // Fixed at start-up: the access check reads no lock and no environment.
  const std::string fixedToken_;
  const bool allowUnpaired_;

  mutable Mutex configMu_;
  Config config_ GUARDED_BY(configMu_);  // Address changes on fall-back

  std::unique_ptr<printer::Cached> printers_;         // the printing system, cached for 15 s
  std::shared_ptr<printer::IppClient> ipp_;           // the printing system over IPP
  std::unique_ptr<config::ConfigStore> configStore_;  // absent when it could not be opened
  config::PairThrottle pairThrottle_;                 // holds pairMu and its counters

  // jobStore_, jobStoreFallback_ and runner_ are set once by openJobs before it sets
  // jobsOpen_; they are read only after seeing jobsOpen_ (waitForJobs, jobsOpen).
  mutable Mutex jobsMu_;
  mutable CondVar jobsOpened_;
  bool jobsOpen_ GUARDED_BY(jobsMu_) = false;
  std::vector<std::function<void()>> afterJobsOpen_ GUARDED_BY(jobsMu_);
  std::thread opener_;  // the start-up thread, when the store opens on one

  std::unique_ptr<jobs::JobStore> jobStore_;  // absent when no job file could be opened
  // The job store's file when it is a fall-back one under the temporary directory
  // (not durable); empty otherwise.
  std::string jobStoreFallback_;

  // Parent of request-bound work that outlives no request (the test print).
  const Context lifetime_ = Context::WithCancel(Context::Background());
  // Follows jobs in their print queues; outlives the runner that feeds it.
  std::unique_ptr<jobs::PrinterFollower> follower_;
  // Job processing; declared after the stores and the printer cache it uses, so it
  // is destroyed (its runs ended) before them.
  std::unique_ptr<JobRunner> runner_;

  std::once_flag recovered_;  // start-up recovery runs once, after the first bind

  Mutex httpMu_;
  std::shared_ptr<http::HttpServer> httpServer_ GUARDED_BY(httpMu_);

  // LAN addresses for health, re-enumerated only after the kernel reports a change.
  mutable LanAddressCache lanAddresses_;

  // Serialises updateSettings' store-and-switch; taken before tlsMu_.
  Mutex settingsMu_ ACQUIRED_BEFORE(tlsMu_);
  Mutex tlsMu_;
  Mutex caMu_;
  std::string caPem_ GUARDED_BY(caMu_);  // the certificate loaded last; empty: none yet
  std::shared_ptr<TlsListener> tlsServer_ GUARDED_BY(tlsMu_);  // absent when not running
  // Serving threads of every HTTPS listener started; the destructor waits for them.
  const std::shared_ptr<ServingThreads> tlsThreads_ = std::make_shared<ServingThreads>();

  // The cloud fleet: enrollment, client, configuration and loop (fleet_handlers.cc).
  // Declared last so that it is destroyed first: its loop reads the stores and the
  // printer cache.
  std::unique_ptr<fleet::Fleet> newFleet();
  void registerFleetRoutes(http::Router& router);
  std::unique_ptr<fleet::Fleet> fleet_;

  // The tenant pull (pull_handlers.cc): POST /v1/pull-config and the loop, whose
  // ticks are timers of the job runner's executor. Lock order: pullMu_ before the
  // configuration store's lock.
  void registerPullRoutes(http::Router& router);
  void setPullConfig(http::Request& req, http::Response& res);
  // Queues a pulled job: its status, or queueJob's refusal message as the error.
  Result<jobs::JobStatus> submitPulled(jobs::Job job);
  // Stops the loop and waits for every loop started so far (the destructor).
  void endPullLoops() LOCKS_EXCLUDED(pullMu_);

  mutable Mutex pullMu_;
  std::optional<Context> pullCancel_ GUARDED_BY(pullMu_);  // cancels the running loop
  std::shared_ptr<pull::PullClient> pullClient_ GUARDED_BY(pullMu_);
  // Loops started and perhaps not yet ended; the destructor waits for them.
  std::vector<std::shared_ptr<pull::PullClient>> pullLoops_ GUARDED_BY(pullMu_);
  std::chrono::steady_clock::duration pullInterval_ GUARDED_BY(pullMu_) = pull::kPullInterval;
  net::HttpClientOptions pullHttp_ GUARDED_BY(pullMu_) = pull::PullHttpOptions();
};

}  // namespace plovex::agent
