#include "dev_fleet.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/host_port.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/time_format.h"
#include "http/router.h"
#include "http/server.h"
#include "tls_front.h"

namespace plovex::devfleet {
namespace {

constexpr size_t kKeptHeartbeats = 100;
constexpr size_t kKeptRequests = 1000;

void Answer(http::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = json::EncodeBody(body);
}

void Refuse(http::Response& res, int status, std::string_view why) {
  Answer(res, status, json::Value{{"error", std::string(why)}});
}

// Yields an empty string when the header is missing or has another scheme. The prefix "Bearer " is
// 7 characters long.
std::string BearerToken(const http::Request& req) {
  std::string auth = req.headers.Get("Authorization");
  return HasPrefix(auth, "Bearer ") ? auth.substr(7) : std::string();
}

}  // namespace

struct DevFleet::Impl {
  struct Agent {
    std::string id;
    std::string display_name;
    std::string last_seen;
  };

  Options options;
  std::unique_ptr<http::HttpServer> server;
  std::thread serving;
  std::unique_ptr<TlsFront> front;
  Certificate cert;
  std::string host;

  mutable std::mutex mu;
  std::set<std::string> codes;                        // guarded by mu: unused enrollment codes
  std::map<std::string, Agent> agents_by_token;       // guarded by mu
  json::Value configuration = json::Value::object();  // guarded by mu
  int fail_status = 0;                                // guarded by mu
  std::deque<json::Value> heartbeats;                 // guarded by mu
  size_t heartbeat_count = 0;                         // guarded by mu
  devpeer::RequestLog log{kKeptRequests};

  // The agent of the request's bearer token; false (and a 401 written) when unknown.
  bool Authenticate(const http::Request& req, http::Response& res, Agent** agent) {
    // The caller must hold mu, and go on holding it while it uses the agent, because the pointer
    // leads straight into the map.
    auto it = agents_by_token.find(BearerToken(req));
    if (it == agents_by_token.end()) {
      Refuse(res, 401, "invalid device token");
      return false;
    }
    *agent = &it->second;
    return true;
  }

  // Copies the failure status under the lock and releases it before routing; the handlers lock mu
  // themselves, and a std::mutex must not be locked twice by one thread.
  http::Next Serve(http::Request& req, http::Response& res, const http::Router& router) {
    int failing = 0;
    {
      std::lock_guard lock(mu);
      // Only agent calls can be made to fail, so the page and the "/dev/" routes keep working
      // meanwhile.
      if (HasPrefix(req.path, "/api/")) failing = fail_status;
    }
    if (failing != 0) {
      // The status is captured by value, so a later SetFailStatus does not alter a request already
      // under way.
      return log.RecordWhenRead(req, http::Next{[failing](http::Request&, http::Response& s) {
                                                  Refuse(s, failing, "failing on purpose");
                                                },
                                                http::Exec::kInline});
    }
    return log.RecordWhenRead(req, router.Route(req, res));
  }

  // All three fields must be readable as strings, but agent_id may be empty, in which case one is
  // made up. The reply carries the token that later requests must present.
  void Enroll(http::Request& req, http::Response& res) {
    auto body = json::DecodeBody(req.body);
    std::string code, agent_id, name;
    if (!body.ok() || !json::GetString(*body, "code", &code).ok() ||
        !json::GetString(*body, "agent_id", &agent_id).ok() ||
        !json::GetString(*body, "display_name", &name).ok()) {
      return Refuse(res, 400, "invalid JSON");
    }
    // Made before the code is spent, so a failure of the random source leaves the enrollment code
    // usable.
    auto token = RandomHex(32);
    if (!token.ok()) return Refuse(res, 500, token.status().message());
    if (agent_id.empty()) agent_id = RandomHex(16).value_or("agent");
    std::lock_guard lock(mu);
    // erase both checks and consumes the code in one step under the lock, so two agents racing
    // with the same code cannot both enroll.
    if (codes.erase(code) == 0) return Refuse(res, 401, "invalid enrollment code");
    // The key is the new token, so enrolling the same agent_id again adds a second entry and the
    // earlier token stays valid.
    agents_by_token[*token] = Agent{agent_id, name, ""};
    Answer(res, 200, json::Value{{"data", {{"agent_id", agent_id}, {"token", *token}}}});
  }

  void Heartbeat(http::Request& req, http::Response& res) {
    auto body = json::DecodeBody(req.body);
    // The body is checked before the token: malformed JSON gets a 400 even from an unknown agent.
    if (!body.ok() || !body->is_object()) return Refuse(res, 400, "invalid JSON");
    std::lock_guard lock(mu);
    Agent* agent = nullptr;
    if (!Authenticate(req, res, &agent)) return;
    agent->last_seen = FormatRFC3339Nano(std::chrono::system_clock::now());
    json::Value entry = json::Value::object();
    entry["agent_id"] = agent->id;
    entry["received_at"] = agent->last_seen;
    entry["heartbeat"] = *body;
    heartbeats.push_back(std::move(entry));
    // The list is a window while the counter keeps growing. After 150 heartbeats it holds numbers
    // 51 to 150, and heartbeat_count is 150.
    if (heartbeats.size() > kKeptHeartbeats) heartbeats.pop_front();
    ++heartbeat_count;
    Answer(res, 200, json::Value{{"data", {{"ok", true}}}});
  }

  void Configuration(http::Request& req, http::Response& res) {
    std::lock_guard lock(mu);
    Agent* agent = nullptr;
    if (!Authenticate(req, res, &agent)) return;
    // A copy, so that adding this agent's id does not leak into the configuration shared by all
    // agents.
    json::Value data = configuration;
    data["agent_id"] = agent->id;
    Answer(res, 200, json::Value{{"data", std::move(data)}});
  }

  // Expects mu to be held already, which lets callers take the snapshot as one consistent whole.
  // Tokens are left out of the result.
  json::Value StateLocked() const {
    json::Value agents = json::Value::array();
    for (const auto& [token, agent] : agents_by_token) {
      agents.push_back({{"agent_id", agent.id},
                        {"display_name", agent.display_name},
                        {"last_seen", agent.last_seen}});
    }
    json::Value state = json::Value::object();
    state["agents"] = std::move(agents);
    state["heartbeat_count"] = heartbeat_count;
    json::Value beats = json::Value::array();
    for (const auto& beat : heartbeats) beats.push_back(beat);
    state["heartbeats"] = std::move(beats);
    state["configuration"] = configuration;
    json::Value open_codes = json::Value::array();
    for (const auto& code : codes) open_codes.push_back(code);
    state["codes"] = std::move(open_codes);
    return state;
  }

  void Page(http::Response& res) {
    std::string html =
        "<!doctype html><meta charset=utf-8><title>plovex-dev-fleet</title>"
        "<h1>Development fleet</h1>";
    {
      std::lock_guard lock(mu);
      html += "<h2>Enrollment codes</h2><ul>";
      for (const auto& code : codes) html += "<li><code>" + XmlEscape(code) + "</code>";
      html += "</ul><h2>Agents</h2><ul>";
      for (const auto& [token, agent] : agents_by_token) {
        // Names and ids come from the agents, so they are escaped before going into the markup.
        html += "<li>" + XmlEscape(agent.display_name) + " (" + XmlEscape(agent.id) +
                "), last seen " + XmlEscape(agent.last_seen.empty() ? "never" : agent.last_seen);
      }
      html += "</ul><h2>Configuration</h2><pre>" + XmlEscape(configuration.dump(2)) + "</pre>";
      html += "<h2>Last heartbeats (newest first)</h2>";
      for (auto it = heartbeats.rbegin(); it != heartbeats.rend(); ++it) {
        html += "<pre>" + XmlEscape(it->dump(2)) + "</pre>";
      }
    }
    res.status = 200;
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = std::move(html);
  }
};

DevFleet::DevFleet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevFleet::~DevFleet() {
  // The front goes first, since it was started on the server's port. Shutdown then has up to 2
  // seconds, and the thread running Serve() must be joined before Impl is destroyed.
  impl_->front.reset();
  impl_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
  if (impl_->serving.joinable()) impl_->serving.join();
}

Result<std::unique_ptr<DevFleet>> DevFleet::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  Result<HostPort> hp = SplitHostPort(options.listen);
  if (!hp.ok()) return hp.status();
  impl->host = hp->host.empty() ? "127.0.0.1" : hp->host;
  impl->options = options;
  impl->configuration["heartbeat_interval"] = options.heartbeat_interval;
  impl->configuration["update_channel"] = "stable";

  auto router = std::make_shared<http::Router>();
  // Stays valid when impl is moved into the DevFleet below: the move passes on ownership, and the
  // object keeps its address.
  Impl* self = impl.get();
  router->Handle("POST", "/api/print-agent-connect/enroll",
                 [self](http::Request& req, http::Response& res) { self->Enroll(req, res); });
  router->Handle("POST", "/api/print-agent-connect/heartbeat",
                 [self](http::Request& req, http::Response& res) { self->Heartbeat(req, res); });
  router->Handle(
      "GET", "/api/print-agent-connect/configuration",
      [self](http::Request& req, http::Response& res) { self->Configuration(req, res); });
  router->Handle("GET", "/", [self](http::Request&, http::Response& res) { self->Page(res); });
  router->Handle("GET", "/dev/state", [self](http::Request&, http::Response& res) {
    std::lock_guard lock(self->mu);
    Answer(res, 200, self->StateLocked());
  });
  router->Handle("PUT", "/dev/configuration", [self](http::Request& req, http::Response& res) {
    auto body = json::DecodeBody(req.body);
    // Must be an object, because the configuration handler adds a key to a copy of it.
    if (!body.ok() || !body->is_object()) return Refuse(res, 400, "a JSON object is required");
    std::lock_guard lock(self->mu);
    // Replaces everything rather than merging: a body without "heartbeat_interval" removes the
    // value set at start.
    self->configuration = *body;
    Answer(res, 200, self->configuration);
  });
  router->Handle("POST", "/dev/codes", [self](http::Request&, http::Response& res) {
    auto code = RandomDigits(8);
    if (!code.ok()) return Refuse(res, 500, code.status().message());
    std::lock_guard lock(self->mu);
    self->codes.insert(*code);
    Answer(res, 201, json::Value{{"code", *code}});
  });

  http::Handler handler = [self, router](http::Request& req, http::Response& res) {
    return self->Serve(req, res, *router);
  };
  http::ServerOptions server_options;
  server_options.worker_threads = 1;
  server_options.io_threads = 1;
  impl->server = std::make_unique<http::HttpServer>(handler, server_options);
  // With TLS the plain server takes a system-chosen port (0) on the same host, and the front is
  // told that port further down. Without TLS it listens on the requested address itself.
  std::string plain_listen = options.tls ? JoinHostPort(impl->host, 0) : options.listen;
  if (Status st = impl->server->Listen(plain_listen); !st.ok()) return st;
  impl->serving = std::thread([self] { self->server->Serve().IgnoreError(); });
  // From here on an early return runs ~DevFleet, which stops the server and joins its thread.
  // Destroying a std::thread that is still joinable would terminate the program.
  auto fleet = std::unique_ptr<DevFleet>(new DevFleet(std::move(impl)));
  if (options.tls) {
    Result<Certificate> cert = MakeCertificate(options.expired);
    if (!cert.ok()) return cert.status();
    fleet->impl_->cert = *cert;
    fleet->impl_->front = std::make_unique<TlsFront>();
    if (Status st =
            fleet->impl_->front->Start(*cert, fleet->impl_->host, fleet->impl_->server->port());
        !st.ok()) {
      return st;
    }
  }
  return fleet;
}

// Callers get the port they should connect to: the front's when there is one, never the plain port
// behind it.
int DevFleet::port() const { return impl_->front ? impl_->front->port() : impl_->server->port(); }

std::string DevFleet::url() const {
  return std::string(impl_->front ? "https://" : "http://") + JoinHostPort(impl_->host, port());
}

std::string DevFleet::CertificatePem() const { return impl_->cert.cert_pem; }

std::string DevFleet::NewCode() {
  std::string code = RandomDigits(8).value_or("00000000");
  std::lock_guard lock(impl_->mu);
  impl_->codes.insert(code);
  return code;
}

void DevFleet::SetConfiguration(json::Value data) {
  std::lock_guard lock(impl_->mu);
  impl_->configuration = std::move(data);
}

void DevFleet::SetFailStatus(int status) {
  std::lock_guard lock(impl_->mu);
  // Zero switches the failures off again; other values become the status of the refusal.
  impl_->fail_status = status;
}

std::vector<RecordedRequest> DevFleet::Requests() const { return impl_->log.Requests(); }

std::vector<json::Value> DevFleet::Heartbeats() const {
  std::lock_guard lock(impl_->mu);
  std::vector<json::Value> out;
  // Unwraps the agent's own body, dropping the agent_id and received_at stored around it. The
  // order is oldest first.
  for (const auto& entry : impl_->heartbeats) out.push_back(entry["heartbeat"]);
  return out;
}

size_t DevFleet::HeartbeatCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heartbeat_count;
}

json::Value DevFleet::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->StateLocked();
}

}  // namespace plovex::devfleet
