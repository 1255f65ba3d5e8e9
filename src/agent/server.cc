#include "agent/server.h"

#include <cstdlib>

#include "agent/ui_page.h"

#include "agent/net_util.h"
#include "agent/respond.h"
#include "common/log.h"
#include "common/strings.h"
#include "version.h"

namespace plovex::agent {
namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(10);

// securityHeaders -> cors -> limitBody -> routes.
class Chain {
 public:
  Chain(const std::vector<std::string>& allowed, OriginPolicy::OriginsFn stored)
      : policy_(allowed, std::move(stored)) {}

  http::Router& router() { return router_; }

  void Serve(http::Request& req, http::Response& res) const {
    // securityHeaders
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("Cache-Control", "no-store");
    // cors
    std::string origin = req.headers.Get("Origin");
    if (!origin.empty()) {
      if (!policy_.Allowed(origin, req.path)) {
        writeError(res, 403, "origin not allowed");
        return;
      }
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Set("Vary", "Origin");
    }
    res.headers.Set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.headers.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    res.headers.Set("Access-Control-Allow-Private-Network", "true");
    if (req.method == "OPTIONS") {
      res.status = 204;
      return;
    }
    // limitBody: the listener stopped reading at the limit; the body reads as
    // failed and the connection is closed after the answer.
    if (req.body_too_large) res.close = true;
    router_.Serve(req, res);
  }

  bool Blocking(const http::Request& req) const {
    if (req.method == "OPTIONS") return false;
    return router_.Blocking(req);
  }

 private:
  OriginPolicy policy_;
  http::Router router_;
};

}  // namespace

std::unique_ptr<Server> Server::New(Config config) {
  if (config.Address.empty()) config.Address = kDefaultAddress;
  return std::unique_ptr<Server>(new Server(std::move(config)));
}

Server::Server(Config config) : config_(std::move(config)) {}

Server::~Server() = default;

std::string Server::address() const {
  std::lock_guard lock(configMu_);
  return config_.Address;
}

bool Server::lanShareOn() const { return false; }

http::Handler Server::Handler() {
  std::vector<std::string> allowed;
  {
    std::lock_guard lock(configMu_);
    allowed = config_.AllowedOrigins;
  }
  auto chain = std::make_shared<Chain>(allowed, nullptr);
  registerRoutes(chain->router());
  http::Handler handler;
  handler.serve = [chain](http::Request& req, http::Response& res) { chain->Serve(req, res); };
  handler.blocking = [chain](const http::Request& req) { return chain->Blocking(req); };
  return handler;
}

void Server::registerRoutes(http::Router& router) {
  std::vector<std::string> allowed;
  {
    std::lock_guard lock(configMu_);
    allowed = config_.AllowedOrigins;
  }
  // The same trust rule as the chain's origin policy.
  // TODO(integration): pass the configuration store's origin list, as in Handler().
  auto policy = std::make_shared<OriginPolicy>(allowed, nullptr);
  auto healthFn = [this, policy](http::Request& req, http::Response& res) {
    health(res, req, *policy);
  };
  router.Handle(
      "GET", "/", [this](http::Request& req, http::Response& res) { uiPage(res, req); },
      http::Exec::kInline);
  router.Handle("GET", "/health", healthFn, http::Exec::kInline);
  router.Handle("GET", "/v1/health", healthFn, http::Exec::kInline);
  router.Handle(
      "GET", "/v1/diagnostics",
      [this](http::Request& req, http::Response& res) { diagnostics(res, req); },
      http::Exec::kWorker);
}

HealthInputs Server::healthInputs() {
  HealthInputs in;
  {
    std::lock_guard lock(configMu_);
    in.listen = config_.Address;
    in.fixedToken = !config_.Token.empty();
  }
  // TODO(integration): in.store from the configuration store (IsPaired, Pairings,
  // LanShareEnabled, PairingCode, Pairing); in.queue from the job store's Stats;
  // in.printerCount from the printer cache's Peek; in.relay from pullStatus.
  in.lanIPv4s = lanAddresses_.Get();
  return in;
}

void Server::health(http::Response& res, const http::Request& req, const OriginPolicy& policy) {
  HealthInputs in = healthInputs();
  in.showPairingCode = showPairingCode(policy, req.headers.Get("Origin"));
  writeJSON(res, 200, BuildHealth(in));
}

void Server::diagnostics(http::Response& res, const http::Request& req) {
  if (!authorized(req)) {
    writeError(res, 401, "unauthorized");
    return;
  }
  HealthInputs in = healthInputs();
  // TODO(integration): in.listing from the printer cache's List with the request's
  // cancellation; absent it reports "printer cache unavailable".
  writeJSON(res, 200, BuildDiagnostics(in));
}

void Server::uiPage(http::Response& res, const http::Request& req) {
  (void)req;
  res.status = 200;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.body.assign(uiHTML());
}

bool Server::authorized(const http::Request& req) {
  const char* allow = std::getenv("PLOVEX_AGENT_ALLOW_UNPAIRED");
  if (allow != nullptr && std::string_view(allow) == "true") return true;
  std::string token;
  {
    std::lock_guard lock(configMu_);
    token = config_.Token;
  }
  if (token.empty()) return false;
  std::string got = req.headers.Get("Authorization");
  std::string want = "Bearer " + token;
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

http::Handler Server::lanGuard(http::Handler next) {
  http::Handler guarded;
  guarded.serve = [this, serve = next.serve](http::Request& req, http::Response& res) {
    if (!lanShareOn() && !isLoopbackRequest(req.remote_addr)) {
      writeError(res, 403, kLanGuardMessage);
      return;
    }
    serve(req, res);
  };
  guarded.blocking = [this, blocking = next.blocking](const http::Request& req) {
    if (!lanShareOn() && !isLoopbackRequest(req.remote_addr)) return false;
    return blocking && blocking(req);
  };
  return guarded;
}

Status Server::listenHTTP(const std::string& address) {
  auto server = std::make_shared<http::HttpServer>(lanGuard(Handler()));
  {
    std::lock_guard lock(httpMu_);
    httpServer_ = server;
  }
  if (Status st = server->Listen(address); !st.ok()) return st;
  return server->Serve();
}

Status Server::ListenAndServe() {
  std::string addr = address();
  log::Printf("Plovex Print Agent {} listening on http://{}", kVersion, addr);

  Status st = listenHTTP(addr);
  if (st.ok() || st.Is(Code::kServerClosed)) return st;
  std::string fallback = loopbackFallback(addr);
  if (fallback.empty() || fallback == addr) return st;
  log::Printf("listen {} failed ({}); retrying {}", addr, st.message(), fallback);
  {
    std::lock_guard lock(configMu_);
    config_.Address = fallback;
  }
  return listenHTTP(fallback);
}

Status Server::Shutdown() {
  Status result;
  auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  std::shared_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(httpMu_);
    server = httpServer_;
  }
  if (server) {
    Status st = server->Shutdown(deadline);
    if (!st.ok() && result.ok()) result = st;
  }
  return result;
}

}  // namespace plovex::agent
