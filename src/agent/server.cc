#include "agent/server.h"

#include <unistd.h>

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "agent/api/api.h"
#include "agent/api/routes.h"
#include "agent/net_util.h"
#include "agent/respond.h"
#include "common/fallback_file.h"
#include "common/host_port.h"
#include "common/ip_address.h"
#include "common/log.h"
#include "common/strings.h"
#include "config/authorization.h"
#include "events/printer_watch.h"
#include "fleet/heartbeat.h"
#include "jobs/job_words.h"
#include "net/socket_owner.h"
#include "printer/cups_system.h"
#include "version.h"

namespace plovex::agent {
namespace {

// The port of a listening address ("0.0.0.0:9419"); 0 when it has none.
uint16_t PortOf(std::string_view address) {
  auto hp = SplitHostPort(address);
  std::optional<int> port = hp.ok() ? ParsePort(hp->port) : std::nullopt;
  return static_cast<uint16_t>(port.value_or(0));
}

// A socket listening on `port` that belongs to another user account, if the system
// can tell (net/socket_owner.h).
std::optional<net::TcpListener> ForeignListener(uint16_t port) {
  if (port == 0) return std::nullopt;
  auto listeners = net::TcpListeners(port);
  if (!listeners.ok()) return std::nullopt;
  for (const net::TcpListener& l : *listeners) {
    if (l.uid != static_cast<uint32_t>(geteuid())) return l;
  }
  return std::nullopt;
}

constexpr auto kShutdownTimeout = std::chrono::seconds(10);
constexpr auto kPrinterFreshness = std::chrono::seconds(15);
// The heartbeat's printer listing has its own limit, apart from the loop's context.
constexpr auto kHeartbeatListingLimit = std::chrono::seconds(10);
// While an event stream is open, printers are listed at least this often.
constexpr auto kEventPrinterRefresh = std::chrono::seconds(10);

// This computer's host name, or empty when it has none.
std::string ThisHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// hostGuard -> securityHeaders -> cors -> routes (with each route's access check),
// run once per request on the I/O thread as soon as the header is read; what is left
// of the request is the route's handler with its body limit (the listener reads the
// body only then, and no further than that limit).
class Chain {
 public:
  Chain(std::shared_ptr<const OriginPolicy> policy, api::RouteTable::AuthenticateFn authenticate,
        std::function<bool()> sharing)
      : policy_(std::move(policy)),
        routes_(std::move(authenticate)),
        sharing_(std::move(sharing)) {}

  api::RouteTable& routes() { return routes_; }

  http::Next Route(http::Request& req, http::Response& res) const {
    // The mDNS name only from the LAN: for a page on this computer another host of the
    // network may answer it.
    const bool lan_name = !IsLoopbackRequest(req.remote_addr) && sharing_();
    if (!HostAllowed(req.headers.Get("Host"), ThisHostName(), lan_name)) {
      WriteError(res, 403, "host not allowed");
      return {};
    }
    // securityHeaders
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Cache-Control", "no-store");
    // cors
    std::string origin = req.headers.Get("Origin");
    if (!origin.empty()) {
      // The agent's own page on this listener, the start-up list and paired origins;
      // no other page, on this computer neither.
      if (!routes_.AnyOrigin(req.path) && !IsOwnOrigin(req, origin) && !policy_->Allowed(origin)) {
        WriteError(res, 403, "origin not allowed");
        return {};
      }
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Set("Vary", "Origin");
    }
    res.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID");
    res.headers.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    res.headers.Set("Access-Control-Allow-Private-Network", "true");
    if (req.method == "OPTIONS") {
      res.status = 204;
      return {};
    }
    return routes_.Route(req, res);
  }

 private:
  const std::shared_ptr<const OriginPolicy> policy_;
  api::RouteTable routes_;
  const std::function<bool()> sharing_;  // LAN sharing is on
};

}  // namespace

// The jobs as the printer listing's observer may use them: from the job service's
// creation until the server ends (Close waits for a publication in progress).
class Server::JobsGate {
 public:
  void Open(jobs::JobService* jobs) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    jobs_ = jobs;
  }
  void Close() LOCKS_EXCLUDED(mu_) { Open(nullptr); }

  // The jobs waiting in the queues of `changed` as "job" events: their words tell
  // their queue's state, which changed.
  void PublishWaitingJobs(events::EventHub& hub, const std::vector<printer::Info>& changed,
                          const std::vector<printer::Info>& listing) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    // Never waits for a store still opening: the listing observer must not block.
    if (jobs_ == nullptr || !jobs_->IsOpen()) return;
    jobs::JobStore* store = jobs_->store();
    if (store == nullptr) return;
    std::set<std::string> queues;
    for (const printer::Info& info : changed) queues.insert(info.id);
    for (const std::string& id : store->ListUnendedPrinterSides()) {
      std::optional<jobs::JobRecord> record = store->Get(id);
      if (!record || !jobs::WaitsInQueue(*record) || !queues.contains(jobs::QueueOf(*record))) {
        continue;
      }
      hub.Publish("job", jobs::EntryJson(*record, &listing), record->job.owner);
    }
  }

 private:
  Mutex mu_;
  jobs::JobService* jobs_ GUARDED_BY(mu_) = nullptr;
};

std::unique_ptr<Server> Server::New(Config config) {
  if (config.address.empty()) config.address = kDefaultAddress;
  if (config.config_path.empty())
    config.config_path = FallbackFilePath("/plovex-print-agent-config.json");
  auto server = std::unique_ptr<Server>(new Server(config));

  auto store = config.config_path.empty()
                   ? Result<std::unique_ptr<config::ConfigStore>>(
                         Status::Error("no private fall-back directory"))
                   : config::NewConfigStore(config.config_path, config.allowed_origins);
  if (store.ok()) {
    server->config_store_ = std::move(*store);
  } else {
    log::Printf("config store unavailable: {}", store.status().message());
  }

  events::EventHubOptions event_options;
  event_options.poll_interval = kEventPrinterRefresh;
  // A background listing; its changes come back through the listing observer.
  event_options.poll = [s = server.get()] { s->printers_->Refresh(); };
  server->events_ = std::make_unique<events::EventHub>(std::move(event_options));
  events::EventHub* hub = server->events_.get();
  // An app's event streams end with its pairing: to follow anything it pairs again.
  if (server->config_store_) {
    server->config_store_->SetRemovalObserver(
        [hub](const std::string& client_id) { hub->EndStreamsOf(client_id); });
  }

  server->ipp_ = printer::NewIppClient();
  server->printers_ = std::make_unique<printer::Cached>(
      std::make_shared<printer::CupsSystem>("", server->ipp_), kPrinterFreshness);
  server->jobs_gate_ = std::make_shared<JobsGate>();
  server->printers_->SetListingObserver(
      [hub, gate = server->jobs_gate_, watch = std::make_shared<events::PrinterWatch>()](
          const Result<std::vector<printer::Info>>& listing) {
        events::PrinterWatch::Changes changes = watch->Update(listing);
        if (changes.away || changes.back) {
          // Once when the printing system goes away and once when it is back (readers
          // then read the printers afresh), never a burst of printer events.
          json::Value data = json::Value::object();
          data["error"] = changes.away ? json::Value(changes.error) : json::Value(nullptr);
          hub->Publish("printers", data);
        }
        for (const printer::Info& info : changes.printers) {
          hub->Publish("printer", printer::InfoToJson(info));
        }
        if (!changes.printers.empty() && listing.ok()) {
          gate->PublishWaitingJobs(*hub, changes.printers, *listing);
        }
      });
  // The cache is empty, so this starts the first background listing: the printer
  // list is usually ready by the first health request.
  server->printers_->Peek();

  if (server->config_store_) server->config_store_->AgentID();
  server->jobs_ = std::make_unique<jobs::JobService>(server->printers_.get(), server->ipp_);
  server->jobs_gate_->Open(server->jobs_.get());
  server->jobs_->SetChangeObserver(
      // A job's events go to its owner's streams and to the owner of the computer's.
      [hub, printers = server->printers_.get()](const jobs::JobRecord& record) {
        // A job waiting in its print queue: its words tell the queue's state.
        std::optional<std::vector<printer::Info>> listing;
        if (jobs::WaitsInQueue(record)) listing = printers->Peek();
        hub->Publish("job", jobs::EntryJson(record, listing ? &*listing : nullptr),
                     record.job.owner);
      });
  server->pull_ =
      std::make_unique<pull::PullController>(server->config_store_.get(), server->jobs_.get());
  server->lan_ = std::make_unique<lan::LanService>(server->config_store_.get(), config.config_path,
                                                   [s = server.get()] { return s->Handler(); });
  server->fleet_ = server->NewFleet();
  server->jobs_->Open(config.job_store_path);
  return server;
}

std::unique_ptr<fleet::Fleet> Server::NewFleet() {
  fleet::Fleet::Options options;
  options.heartbeat = [this] {
    Context listing = Context::WithTimeout(Context::Background(), kHeartbeatListingLimit);
    Result<std::vector<printer::Info>> printers = printers_->List(listing);
    std::optional<jobs::JobStats> queue;
    std::string last_failed;
    if (jobs::JobStore* store = jobs_->store()) {
      queue = store->Stats();
      last_failed = store->LastFailedError();
    }
    return fleet::BuildHeartbeat(printers, queue, last_failed);
  };
  return std::make_unique<fleet::Fleet>(config_store_.get(), std::move(options));
}

Server::Server(Config config)
    : fixed_token_(config.token),
      allow_unpaired_(config::AllowUnpairedFromEnv()),
      config_(std::move(config)) {}

Server::~Server() {
  // Its printer refresh uses the printer cache.
  events_->Stop();
  // Work queued for the opening of the jobs (the pull loop's start) uses the services.
  jobs_->FinishOpening();
  // The HTTPS listeners' handlers use every service.
  lan_.reset();
  lifetime_.Cancel();
  // Pull loops submit jobs; the fleet loop reads the job store; job runs use the
  // printer cache: end them in that order, before any other member goes.
  pull_.reset();
  fleet_.reset();
  jobs_gate_->Close();
  jobs_.reset();
}

std::string Server::address() const {
  MutexLock lock(&config_mu_);
  return config_.address;
}

std::string Server::port_conflict() const {
  MutexLock lock(&config_mu_);
  return port_conflict_;
}

OriginPolicy Server::NewOriginPolicy() const {
  std::vector<std::string> allowed;
  {
    MutexLock lock(&config_mu_);
    allowed = config_.allowed_origins;
  }
  OriginPolicy::OriginsFn stored;
  if (config_store_) stored = [store = config_store_.get()] { return store->Origins(); };
  return OriginPolicy(allowed, std::move(stored));
}

std::optional<Caller> Server::Authenticate(const http::Request& req) const {
  return config::Authenticate(req.headers.Get("Authorization"), fixed_token_, allow_unpaired_,
                              config_store_.get());
}

http::Handler Server::Handler() {
  auto policy = std::make_shared<const OriginPolicy>(NewOriginPolicy());
  auto chain = std::make_shared<Chain>(
      policy, [this](const http::Request& req) { return Authenticate(req); },
      [lan = lan_.get()] { return lan->SharingOn(); });
  api::Services services;
  services.config_store = config_store_.get();
  services.pair_throttle = &pair_throttle_;
  services.printers = printers_.get();
  services.ipp = ipp_.get();
  services.job_service = jobs_.get();
  services.pull_controller = pull_.get();
  services.lan_service = lan_.get();
  services.fleet_service = fleet_.get();
  services.events = events_.get();
  services.address = [this] { return address(); };
  services.port_conflict = [this] { return port_conflict(); };
  services.fixed_token = !fixed_token_.empty();
  services.lifetime = lifetime_;
  services.origins = policy;
  api::AddAllRoutes(chain->routes(), services);
  return [chain](http::Request& req, http::Response& res) { return chain->Route(req, res); };
}

http::Handler Server::LanGuard(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::Response& res) {
    if (!lan_->SharingOn() && !IsLocalSameUserPeer(req)) {
      WriteError(res, 403, kLanGuardMessage);
      return http::Next{};
    }
    return next(req, res);
  };
}

Status Server::BindHttp(const std::string& address) {
  auto server = std::make_shared<http::HttpServer>(LanGuard(Handler()));
  {
    MutexLock lock(&http_mu_);
    http_server_ = server;
  }
  if (Status st = server->Listen(address); !st.ok()) return st;
  // Print jobs never reach the agent's own API through the TCP road.
  jobs_->AddOwnPort(static_cast<uint16_t>(server->port()));
  return Status::OK();
}

Status Server::Listen() {
  // The LAN HTTPS listener first: by the time the plain port takes connections, its
  // outcome is known (and logged).
  if (lan_->SharingOn()) {
    if (Status st = lan_->StartHttps(); !st.ok()) {
      log::Printf("LAN HTTPS did not start: {}", st.message());
    }
  }
  std::string addr = address();
  // A program of another user account that holds the agent's port on an address the
  // agent wanted: it answers there in the agent's place.
  std::optional<net::TcpListener> foreign;
  Status st = BindHttp(addr);
  if (!st.ok()) {
    std::string fallback = LoopbackFallback(addr);
    if (fallback.empty() || fallback == addr) return st;
    if (st.Is(Code::kAlreadyExists)) foreign = ForeignListener(PortOf(addr));
    log::Printf("listen {} failed ({}); retrying {}", addr, st.message(), fallback);
    {
      // The address tried from here on, also for the message when it fails too.
      MutexLock lock(&config_mu_);
      config_.address = fallback;
    }
    addr = fallback;
    if (Status retry = BindHttp(fallback); !retry.ok()) return retry;
  }
  std::shared_ptr<http::HttpServer> server;
  {
    MutexLock lock(&http_mu_);
    server = http_server_;
  }
  // http://localhost may mean [::1]: the agent answers there too, so that nobody else
  // can. A computer without IPv6 has no [::1] (nothing to say about it).
  if (NeedsIpv6Loopback(addr, server->addresses())) {
    const std::string v6 = JoinHostPort("::1", std::to_string(server->port()));
    if (Status v6_st = server->Listen(v6); v6_st.Is(Code::kAlreadyExists)) {
      log::Printf("listen {} failed ({})", v6, v6_st.message());
      if (!foreign) foreign = ForeignListener(static_cast<uint16_t>(server->port()));
    }
  }
  if (foreign) {
    const std::string why =
        fmt::format("Another program is using port {} on this network", server->port());
    log::Printf("{} (a program of user id {} listens on {}): LAN sharing is blocked", why,
                foreign->uid,
                EndpointText(foreign->address, static_cast<uint16_t>(server->port())));
    MutexLock lock(&config_mu_);
    port_conflict_ = why;
  }
  log::Printf("Plovex Print Agent {} listening on http://{}", kVersion, addr);
  if (config_store_ && !config_store_->IsPaired()) {
    log::Printf("Pairing code: {}", config_store_->PairingCode());
  }
  return Status::OK();
}

Status Server::Serve() {
  fleet_->MaybeStartFleetLoop();
  jobs_->WhenOpen([this] { pull_->Start(); });
  std::shared_ptr<http::HttpServer> server;
  {
    MutexLock lock(&http_mu_);
    server = http_server_;
  }
  // Jobs left queued or processing by the previous run are taken up in the
  // background once the listener is bound, so many of them do not delay the first
  // answer.
  jobs_->RecoverOnce();
  return server->Serve();
}

Status Server::ListenAndServe() {
  if (Status st = Listen(); !st.ok()) return st;
  return Serve();
}

Status Server::Shutdown() {
  log::Line("Plovex Print Agent stopping");
  pull_->Stop();
  Status result = fleet_->StopFleetLoop();
  auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (Status st = lan_->Shutdown(deadline); !st.ok() && result.ok()) result = st;
  std::shared_ptr<http::HttpServer> server;
  {
    MutexLock lock(&http_mu_);
    server = http_server_;
  }
  if (server) {
    Status st = server->Shutdown(deadline);
    if (!st.ok() && result.ok()) result = st;
  }
  // At a stop "jobs.json" alone holds the store again (its journal folded in), for
  // whatever reads it next.
  if (Status st = jobs_->Fold(); !st.ok()) log::Printf("job store: {}", st.message());
  return result;
}

}  // namespace plovex::agent
