#include "agent/server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/net_util.h"
#include "agent/respond.h"
#include "agent/ui_page.h"
#include "common/file_util.h"
#include "common/log.h"
#include "common/strings.h"
#include "config/authorization.h"
#include "printer/cups_system.h"
#include "printer/listing.h"
#include "printer/printer_details.h"
#include "version.h"

namespace plovex::agent {
namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(10);
constexpr auto kPrinterFreshness = std::chrono::seconds(15);
// How long a request waits for a printer listing; the listing itself stops once
// nobody waits for it.
constexpr auto kRequestListingTimeout = std::chrono::seconds(15);
// The one route that takes large bodies: a job's Base64 payload (16 MiB decoded).
// Every other route takes small records (http::kSmallBodyLimit).
constexpr size_t kJobBodyLimit = 25'165'824;  // 24 MiB
// A jobs file larger than this (about 500 small jobs) is opened on a start-up thread.
constexpr uintmax_t kOpenJobsInBackgroundBytes = 512 * 1024;

// True for a "Host" a page of this computer can use: absent, an IP literal,
// "localhost" or a name under ".localhost", or this computer's own host name (with or
// without ".local"). Any other DNS name may be a foreign site re-pointed at this
// computer (DNS rebinding).
bool hostAllowed(std::string_view host_header) {
  std::string host = ToLowerAscii(TrimSpace(host_header));
  if (host.empty()) return true;
  if (host.front() == '[') {
    size_t end = host.find(']');
    return end != std::string::npos && IsIPLiteral(host.substr(1, end - 1));
  }
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (IsIPLiteral(host)) return true;
  if (host == "localhost" || HasSuffix(host, ".localhost")) return true;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  std::string self = ToLowerAscii(name);
  std::string short_name = self.substr(0, self.find('.'));
  return host == self || host == self + ".local" || host == short_name + ".local";
}

// hostGuard -> securityHeaders -> cors -> routes, run once per request on the I/O
// thread as soon as the header is read; what is left of the request is the route's
// handler with its body limit (limitBody: the listener reads the body only then,
// and no further than that limit).
class Chain {
 public:
  explicit Chain(OriginPolicy policy) : policy_(std::move(policy)) {}

  http::Router& router() { return router_; }

  http::Next Route(http::Request& req, http::Response& res) const {
    if (!hostAllowed(req.headers.Get("Host"))) {
      writeError(res, 403, "host not allowed");
      return {};
    }
    // securityHeaders
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Cache-Control", "no-store");
    // cors
    std::string origin = req.headers.Get("Origin");
    if (!origin.empty()) {
      if (!policy_.Allowed(origin, req.path)) {
        writeError(res, 403, "origin not allowed");
        return {};
      }
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Set("Vary", "Origin");
    }
    res.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.headers.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    res.headers.Set("Access-Control-Allow-Private-Network", "true");
    if (req.method == "OPTIONS") {
      res.status = 204;
      return {};
    }
    return router_.Route(req, res);
  }

 private:
  OriginPolicy policy_;
  http::Router router_;
};

}  // namespace

std::string Server::fallbackPath(std::string_view suffix) {
  // Another user can plant files under a shared temporary directory: fall-back
  // files live only in a directory of our own, and a file there that is not plainly
  // ours moves us to a fresh one.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  Result<std::string> dir = OwnPrivateDir(base, "plovex-print-agent-" + std::to_string(geteuid()));
  if (dir.ok() && !IsOwnFileOrAbsent(*dir + std::string(suffix)))
    dir = OwnPrivateDir(*dir, "fresh");
  if (!dir.ok()) {
    log::Printf("no private fall-back directory: {}", dir.status().message());
    return "";
  }
  return *dir + std::string(suffix);
}

std::unique_ptr<Server> Server::New(Config config) {
  if (config.Address.empty()) config.Address = kDefaultAddress;
  if (config.ConfigPath.empty())
    config.ConfigPath = fallbackPath("/plovex-print-agent-config.json");
  bool jobs_fallback = false;
  if (config.JobStorePath.empty()) {
    config.JobStorePath = fallbackPath("/plovex-print-agent-jobs.json");
    jobs_fallback = true;
  }
  auto server = std::unique_ptr<Server>(new Server(config));

  auto store = config.ConfigPath.empty()
                   ? Result<std::unique_ptr<config::ConfigStore>>(
                         Status::Error("no private fall-back directory"))
                   : config::NewConfigStore(config.ConfigPath, config.AllowedOrigins);
  if (store.ok()) {
    server->configStore_ = std::move(*store);
  } else {
    log::Printf("config store unavailable: {}", store.status().message());
  }

  server->ipp_ = printer::NewIppClient();
  server->printers_ = std::make_unique<printer::Cached>(
      std::make_shared<printer::CupsSystem>("", server->ipp_), kPrinterFreshness);
  // The cache is empty, so this starts the first background listing: the printer
  // list is usually ready by the first health request.
  server->printers_->Peek();

  if (server->configStore_) server->configStore_->AgentID();
  server->fleet_ = server->newFleet();

  std::error_code size_error;
  const uintmax_t size =
      config.JobStorePath.empty() ? 0 : std::filesystem::file_size(config.JobStorePath, size_error);
  if (!size_error && size > kOpenJobsInBackgroundBytes) {
    server->opener_ = std::thread([s = server.get(), path = config.JobStorePath, jobs_fallback] {
      s->openJobs(path, jobs_fallback);
    });
  } else {
    server->openJobs(config.JobStorePath, jobs_fallback);
  }
  return server;
}

void Server::openJobs(const std::string& path, bool fallback) {
  // An empty path: no private fall-back directory could be made (logged).
  auto open_jobs = [](const std::string& path) -> Result<std::unique_ptr<jobs::JobStore>> {
    if (path.empty()) return Status::Error("no private fall-back directory");
    return jobs::NewJobStore(path);
  };
  auto jobs = open_jobs(path);
  if (jobs.ok()) {
    jobStore_ = std::move(*jobs);
    if (fallback) jobStoreFallback_ = path;
  } else {
    // The damaged file is left as it is; jobs go to the fall-back file meanwhile.
    log::Printf("job store unavailable: {}", jobs.status().message());
    std::string other_path = fallbackPath("/plovex-print-agent-jobs-fallback.json");
    auto other = open_jobs(other_path);
    if (other.ok()) {
      jobStore_ = std::move(*other);
      jobStoreFallback_ = other_path;
    }
  }
  JobRunner::Options runner_options;
  if (jobStore_) {
    follower_ = std::make_unique<jobs::PrinterFollower>(jobStore_.get(), ipp_);
    runner_options.follower = follower_.get();
    // Jobs still in their print queues at the last stop are followed again.
    follower_->Resume();
  }
  runner_ = std::make_unique<JobRunner>(jobStore_.get(), printers_.get(), runner_options);

  std::vector<std::function<void()>> after;
  {
    MutexLock lock(&jobsMu_);
    jobsOpen_ = true;
    after.swap(afterJobsOpen_);
    jobsOpened_.SignalAll();
  }
  for (auto& fn : after) fn();
}

void Server::waitForJobs() const {
  MutexLock lock(&jobsMu_);
  while (!jobsOpen_) jobsOpened_.Wait(&jobsMu_);
}

bool Server::jobsOpen() const {
  MutexLock lock(&jobsMu_);
  return jobsOpen_;
}

void Server::whenJobsOpen(std::function<void()> fn) {
  {
    MutexLock lock(&jobsMu_);
    if (!jobsOpen_) {
      afterJobsOpen_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Server::Server(Config config)
    : fixedToken_(config.Token),
      allowUnpaired_(config::AllowUnpairedFromEnv()),
      config_(std::move(config)) {}

Server::~Server() {
  if (opener_.joinable()) opener_.join();
  // The HTTPS listeners' handlers use every member.
  stopTLSServer();
  tlsThreads_->Wait();
  lifetime_.Cancel();
  // Pull loops submit jobs to the runner.
  endPullLoops();
  // Job runs use the stores and the printer cache: end them before any member goes.
  runner_.reset();
  follower_.reset();
}

std::string Server::address() const {
  MutexLock lock(&configMu_);
  return config_.Address;
}

bool Server::lanShareOn() const { return configStore_ && configStore_->LanShareEnabled(); }

OriginPolicy Server::newOriginPolicy() const {
  std::vector<std::string> allowed;
  {
    MutexLock lock(&configMu_);
    allowed = config_.AllowedOrigins;
  }
  OriginPolicy::OriginsFn stored;
  if (configStore_) stored = [store = configStore_.get()] { return store->Origins(); };
  return OriginPolicy(allowed, std::move(stored), [this] { return lanAddresses_.Get(); });
}

bool Server::authorized(const http::Request& req) const {
  return config::Authorized(req.headers.Get("Authorization"), fixedToken_, allowUnpaired_,
                            configStore_.get());
}

http::Handler Server::Handler() {
  auto chain = std::make_shared<Chain>(newOriginPolicy());
  registerRoutes(chain->router());
  return [this, chain](http::Request& req, http::Response& res) {
    http::Next next = chain->Route(req, res);
    // A body larger than a small record is read only for a caller with a token: the
    // route still answers 401 first, without holding megabytes for a stranger.
    if (next && next.body_limit > http::kSmallBodyLimit && !authorized(req)) {
      next.body_limit = http::kSmallBodyLimit;
    }
    return next;
  };
}

void Server::registerRoutes(http::Router& router) {
  using http::Exec;
  auto bind = [this](void (Server::*fn)(http::Request&, http::Response&)) {
    return [this, fn](http::Request& req, http::Response& res) { (this->*fn)(req, res); };
  };
  auto policy = std::make_shared<OriginPolicy>(newOriginPolicy());
  // Pairing saves config.json: worker threads.
  router.Handle(
      "POST", "/v1/pair",
      [this, policy](http::Request& req, http::Response& res) { pair(req, res, *policy); },
      Exec::kWorker);
  router.Handle("DELETE", "/v1/pair", bind(&Server::unpair), Exec::kWorker);
  router.Handle("GET", "/v1/pairings", bind(&Server::getPairings), Exec::kInline);
  // A listing may wait for lpstat.
  router.Handle("GET", "/printers", bind(&Server::listPrinters), Exec::kWorker);
  router.Handle("GET", "/v1/printers", bind(&Server::listPrinters), Exec::kWorker);
  // Health and the page are memory only; diagnostics may wait for lpstat.
  auto healthFn = [this, policy](http::Request& req, http::Response& res) {
    health(res, req, *policy);
  };
  router.Handle("GET", "/", bind(&Server::uiPage), Exec::kInline);
  router.Handle("GET", "/health", healthFn, Exec::kInline);
  router.Handle("GET", "/v1/health", healthFn, Exec::kInline);
  router.Handle("GET", "/v1/diagnostics", bind(&Server::diagnostics), Exec::kWorker);
  // Reads the log files: a worker thread.
  router.Handle("GET", "/v1/support", bind(&Server::support), Exec::kWorker);
  // Job routes save jobs.json (with fsync) or print: worker threads.
  router.Handle("POST", "/v1/jobs", bind(&Server::createJob), Exec::kWorker, kJobBodyLimit);
  router.Handle("GET", "/v1/jobs", bind(&Server::listJobs), Exec::kWorker);
  router.Handle("GET", "/v1/jobs/{id}", bind(&Server::getJob), Exec::kWorker);
  router.Handle("POST", "/v1/jobs/{id}/cancel", bind(&Server::cancelJob), Exec::kWorker);
  router.Handle("POST", "/v1/jobs/{id}/retry", bind(&Server::retryJob), Exec::kWorker);
  router.Handle("POST", "/v1/printers/{id}/test", bind(&Server::testPrint), Exec::kWorker);
  // Reads the listing and asks CUPS over IPP.
  router.Handle("GET", "/v1/printers/{id}", bind(&Server::getPrinter), Exec::kWorker);
  // The certificate is served from memory; switching sharing on may generate the
  // certificate and waits for the HTTPS listener.
  router.Handle("GET", "/v1/ca.crt", bind(&Server::lanCA), Exec::kInline);
  router.Handle("POST", "/v1/settings", bind(&Server::updateSettings), Exec::kWorker);
  registerFleetRoutes(router);
  registerPullRoutes(router);
}

HealthInputs Server::healthInputs() {
  HealthInputs in;
  {
    MutexLock lock(&configMu_);
    in.listen = config_.Address;
    in.fixedToken = !config_.Token.empty();
  }
  if (configStore_) {
    config::PairingsSummary summary = configStore_->Summary();
    StoreSnapshot store;
    store.paired = configStore_->IsPaired();
    store.clientCount = static_cast<int64_t>(summary.clients.size());
    store.lanShareEnabled = configStore_->LanShareEnabled();
    store.pairingCode = configStore_->PairingCode();
    store.lastClientId = summary.latest.client_id;
    store.lastClientOrigin = summary.latest.origin;
    in.store = std::move(store);
  }
  // Health does not wait for a job store still opening: it answers without the queue.
  if (jobsOpen() && jobStore_) {
    in.queue = jobStore_->Stats();
    in.jobStoreFallback = jobStoreFallback_;
  }
  in.relay = pull::ToJson(pullStatus());
  if (auto printers = printers_->Peek()) {
    in.printerCount = static_cast<int64_t>(printers->size());
    for (const printer::Info& info : *printers) {
      std::vector<std::string> reasons = AttentionReasons(printer::InfoToJson(info));
      if (!reasons.empty()) in.printerAttention.push_back({info.ID, info.Name, std::move(reasons)});
    }
  }
  in.lanIPv4s = lanAddresses_.Get();
  return in;
}

void Server::health(http::Response& res, const http::Request& req, const OriginPolicy& policy) {
  HealthInputs in = healthInputs();
  in.showPairingCode = showPairingCode(policy, req, req.headers.Get("Origin"));
  writeJSON(res, 200, BuildHealth(in));
}

void Server::diagnostics(http::Request& req, http::Response& res) {
  if (!authorized(req)) {
    writeError(res, 401, "unauthorized");
    return;
  }
  waitForJobs();
  HealthInputs in = healthInputs();
  auto listed = printers_->List(Context::WithTimeout(lifetime_, kRequestListingTimeout));
  PrinterListing listing;
  listing.ok = listed.ok();
  listing.count = listed.ok() ? static_cast<int64_t>(listed->size()) : 0;
  if (!listed.ok()) listing.error = listed.status().message();
  in.listing = std::move(listing);
  writeJSON(res, 200, BuildDiagnostics(in));
}

void Server::support(http::Request& req, http::Response& res) {
  // For the user's own programs (the tray's diagnostics export): a loopback caller
  // of this user that sends no "Origin", so never a web page.
  if (!IsLocalSameUserPeer(req) || !req.headers.Get("Origin").empty()) {
    return writeError(res, 403, "support information is for local programs only");
  }
  waitForJobs();
  std::vector<jobs::JobRecord> failed;
  if (jobStore_) failed = jobStore_->List(jobs::kStateFailed, "", 0);
  writeJSON(res, 200, BuildSupport(std::move(failed), log::TailLines(kSupportLogLines)));
}

void Server::uiPage(http::Request&, http::Response& res) {
  res.status = 200;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.body.assign(uiHTML());
}

http::Handler Server::lanGuard(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& res) {
    if (!lanShareOn() && !IsLocalSameUserPeer(req)) {
      writeError(res, 403, kLanGuardMessage);
      return http::Next{};
    }
    return next(req, res);
  };
}

void Server::listPrinters(http::Request& req, http::Response& res) {
  if (!authorized(req) && !IsLocalSameUserPeer(req)) {
    return writeError(res, 401, "unauthorized");
  }
  std::optional<std::string_view> refresh;
  std::string value = req.QueryValue("refresh");
  if (!value.empty()) refresh = value;
  auto answer = printer::ListPrinters(
      *printers_, Context::WithTimeout(lifetime_, kRequestListingTimeout), refresh);
  writeJSON(res, answer.status, answer.body);
}

void Server::getPrinter(http::Request& req, http::Response& res) {
  if (!authorized(req) && !IsLocalSameUserPeer(req)) {
    return writeError(res, 401, "unauthorized");
  }
  auto answer = printer::DescribePrinter(*printers_, ipp_.get(),
                                         Context::WithTimeout(lifetime_, kRequestListingTimeout),
                                         req.PathValue("id"));
  if (!answer.ok()) {
    const int code = answer.status().Is(Code::kNotFound) ? 404 : printer::kListingErrorStatus;
    return writeError(res, code, answer.status().message());
  }
  writeJSON(res, 200, *answer);
}

Status Server::bindHTTP(const std::string& address) {
  auto server = std::make_shared<http::HttpServer>(lanGuard(Handler()));
  {
    MutexLock lock(&httpMu_);
    httpServer_ = server;
  }
  if (Status st = server->Listen(address); !st.ok()) return st;
  // Print jobs never reach the agent's own API through the TCP road.
  whenJobsOpen([this, port = server->port()] { runner_->AddOwnPort(static_cast<uint16_t>(port)); });
  return Status::OK();
}

Status Server::Listen() {
  // The LAN HTTPS listener first: by the time the plain port takes connections, its
  // outcome is known (and logged).
  if (lanShareOn()) {
    if (Status st = startTLSServer(); !st.ok()) {
      log::Printf("LAN HTTPS did not start: {}", st.message());
    }
  }
  std::string addr = address();
  Status st = bindHTTP(addr);
  if (!st.ok()) {
    std::string fallback = loopbackFallback(addr);
    if (fallback.empty() || fallback == addr) return st;
    log::Printf("listen {} failed ({}); retrying {}", addr, st.message(), fallback);
    if (Status retry = bindHTTP(fallback); !retry.ok()) return retry;
    MutexLock lock(&configMu_);
    config_.Address = fallback;
    addr = fallback;
  }
  log::Printf("Plovex Print Agent {} listening on http://{}", kVersion, addr);
  if (configStore_ && !configStore_->IsPaired()) {
    log::Printf("Pairing code: {}", configStore_->PairingCode());
  }
  return Status::OK();
}

Status Server::Serve() {
  fleet_->maybeStartFleetLoop();
  whenJobsOpen([this] { startPullLoop(); });
  std::shared_ptr<http::HttpServer> server;
  {
    MutexLock lock(&httpMu_);
    server = httpServer_;
  }
  // Jobs left queued or processing by the previous run are taken up in the
  // background once the listener is bound, so many of them do not delay the first
  // answer.
  std::call_once(recovered_, [this] { whenJobsOpen([this] { runner_->RecoverInBackground(); }); });
  return server->Serve();
}

Status Server::ListenAndServe() {
  if (Status st = Listen(); !st.ok()) return st;
  return Serve();
}

Status Server::Shutdown() {
  log::Line("Plovex Print Agent stopping");
  stopPullLoop();
  Status result = fleet_->stopFleetLoop();
  auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  std::shared_ptr<TlsListener> tls;
  {
    MutexLock lock(&tlsMu_);
    tls = tlsServer_;
  }
  if (tls) {
    Status st = tls->Stop(deadline);
    if (!st.ok() && result.ok()) result = st;
  }
  std::shared_ptr<http::HttpServer> server;
  {
    MutexLock lock(&httpMu_);
    server = httpServer_;
  }
  if (server) {
    Status st = server->Shutdown(deadline);
    if (!st.ok() && result.ok()) result = st;
  }
  // At a stop "jobs.json" alone holds the store again (its journal folded in), for
  // whatever reads it next.
  if (jobsOpen() && jobStore_) {
    if (Status st = jobStore_->Fold(); !st.ok()) log::Printf("job store: {}", st.message());
  }
  return result;
}

}  // namespace plovex::agent
