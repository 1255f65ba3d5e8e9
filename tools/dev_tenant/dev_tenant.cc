#include "dev_tenant.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/file_util.h"
#include "common/host_port.h"
#include "common/strings.h"
#include "http/router.h"
#include "http/server.h"

namespace plovex::devtenant {
namespace {

// Request 2001 pushes out the first.
constexpr size_t kKeptRequests = 2000;

void Answer(http::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = json::EncodeBody(body);
}

// The status can be 200: Claim reports a wrong secret that way, so a client has to look at "ok" as
// well.
void Refuse(http::Response& res, int status, std::string_view why) {
  Answer(res, status, json::Value{{"ok", false}, {"error", std::string(why)}});
}

// A form-encoded body's field (the same encoding as a query).
std::string FormValue(const std::string& body, std::string_view name) {
  http::Request form;
  // The body takes the place of a query string, so "id=7&copies=2" yields "7" for id through the
  // ordinary query parser.
  form.query = body;
  return form.QueryValue(name);
}

}  // namespace

struct DevTenant::Impl {
  Options options;
  std::unique_ptr<http::HttpServer> server;
  std::thread serving;
  std::string host;

  mutable std::mutex mu;
  std::map<int64_t, Entry> entries;      // guarded by mu
  int64_t next_id = 1;                   // guarded by mu
  // 0 means normal service; any other value is sent with claim_body in place of a real answer.
  // ack_status works the same way with ack_body.
  int claim_status = 0;                  // guarded by mu
  std::string claim_body;                // guarded by mu
  int ack_status = 0;                    // guarded by mu
  bool ack_hold = false;                 // guarded by mu
  std::condition_variable ack_released;  // ackHold turned false
  std::string ack_body;                  // guarded by mu
  devpeer::RequestLog log{kKeptRequests};

  // The caller holds mu. Ids run 1, 2, 3 and so on, and the map is ordered by id, so walking it
  // visits the oldest job first. The job's shape is not checked here.
  int64_t AddLocked(json::Value job) {
    Entry entry;
    entry.id = next_id++;
    entry.payload = std::move(job);
    entries[entry.id] = entry;
    return entry.id;
  }

  http::Next Serve(http::Request& req, http::Response& res, const http::Router& router) {
    return log.RecordWhenRead(req, router.Route(req, res));
  }

  void Claim(http::Request& req, http::Response& res) {
    std::lock_guard lock(mu);
    // A scripted answer comes before the secret check, so it reaches every caller and leaves the
    // claim counts alone.
    if (claim_status != 0) {
      res.status = claim_status;
      res.headers.Set("Content-Type", "application/json");
      res.body = claim_body;
      return;
    }
    // The secret must be in both the query and the header; either one alone is refused.
    if (req.QueryValue("secret") != options.secret ||
        req.headers.Get("X-Agent-Secret") != options.secret) {
      return Refuse(res, 200, "invalid secret");
    }
    json::Value jobs = json::Value::array();
    // An entry is offered on every claim until it is acknowledged, so a job whose answer got lost
    // comes round again. With a batch of 2, entry 1 done and 2, 3 and 4 open, each claim returns 2
    // and 3 until one of them is acknowledged. "failed" ends the offers just as "done" does.
    for (auto& [id, entry] : entries) {
      if (static_cast<int>(jobs.size()) >= options.batch) break;
      if (!entry.ack.empty()) continue;
      ++entry.claims;
      // This id is the queue's own number, which Ack expects back as job_id; the "id" inside the
      // payload is separate.
      jobs.push_back(json::Value{{"id", id}, {"payload", entry.payload}});
    }
    Answer(res, 200, json::Value{{"ok", true}, {"jobs", std::move(jobs)}});
  }

  void Ack(http::Request& req, http::Response& res) {
    std::unique_lock lock(mu);
    if (ack_hold) {
      // Waiting releases mu, so claims and state calls go on meanwhile, and the condition is
      // checked again at each wake-up. After release the call still gets 503 and records nothing,
      // so the entry stays open for the next claim.
      ack_released.wait(lock, [this] { return !ack_hold; });
      return Refuse(res, 503, "acknowledgement held");
    }
    if (ack_status != 0) {
      res.status = ack_status;
      res.body = ack_body;
      return;
    }
    auto body = json::DecodeObject(req.body);
    std::string secret, status, error;
    int64_t job_id = 0;
    // The checks go from shape (400) to secret (401) to entry (404), and the entry changes only
    // when all have passed.
    if (!body.ok() || !json::GetString(*body, "secret", &secret).ok() ||
        !json::GetString(*body, "status", &status).ok() ||
        !json::GetString(*body, "error", &error).ok() ||
        !json::GetInt(*body, "job_id", &job_id).ok() || (status != "done" && status != "failed")) {
      return Refuse(res, 400, "invalid acknowledgement");
    }
    if (secret != options.secret) return Refuse(res, 401, "invalid secret");
    auto it = entries.find(job_id);
    if (it == entries.end()) return Refuse(res, 404, "unknown job");
    // A repeated acknowledgement replaces the earlier one and is counted: "failed" followed by
    // "done" leaves "done" with acks at 2.
    it->second.ack = status;
    it->second.error = error;
    ++it->second.acks;
    Answer(res, 200, json::Value{{"ok", true}});
  }

  // The caller holds mu.
  json::Value StateLocked() const {
    json::Value list = json::Value::array();
    for (const auto& [id, entry] : entries) {
      list.push_back({{"id", id},
                      {"payload", entry.payload},
                      {"claims", entry.claims},
                      {"ack", entry.ack},
                      {"error", entry.error},
                      {"acks", entry.acks}});
    }
    return json::Value{{"entries", std::move(list)}};
  }

  // POST /jobs from the page's form: the payload text is sent as it is (Base64 of
  // its bytes), or taken as Base64 when "base64" is checked.
  void AddFromForm(http::Request& req, http::Response& res) {
    const std::string& body = req.body;
    json::Value job = json::Value::object();
    job["id"] = FormValue(body, "id");
    job["clientId"] = FormValue(body, "clientId");
    job["destination"] = FormValue(body, "destination");
    job["printerId"] = FormValue(body, "printerId");
    job["address"] = FormValue(body, "address");
    job["contentType"] = FormValue(body, "contentType");
    std::string payload = FormValue(body, "payload");
    // Browsers leave an unchecked box out of the form, so an empty value means plain text: "Hi"
    // becomes "SGk=".
    job["payloadBase64"] =
        FormValue(body, "base64").empty() ? EncodeBase64(payload) : std::move(payload);
    std::string copies = FormValue(body, "copies");
    // A blank count becomes 1; "3" is stored as a number, not as text.
    job["copies"] = copies.empty() ? 1 : std::atoll(copies.c_str());
    job["mediaSize"] = FormValue(body, "mediaSize");
    {
      // Decoding and encoding are finished before the lock is taken, so a large document does not
      // hold up other calls.
      std::lock_guard lock(mu);
      AddLocked(std::move(job));
    }
    // 303 makes the browser fetch the page with GET, so reloading it does not add the job again.
    res.status = 303;
    res.headers.Set("Location", "/");
  }

  void AddFromJson(http::Request& req, http::Response& res) {
    auto body = json::DecodeBody(req.body);
    if (!body.ok() || !(body->is_object() || body->is_array())) {
      return Refuse(res, 400, "a Job object or an array of them is required");
    }
    // A single object is wrapped in an array so that one loop serves both forms.
    json::Value list = body->is_array() ? *body : json::Value::array({*body});
    json::Value ids = json::Value::array();
    // The lock spans the whole list, so its jobs get consecutive ids and no claim sees half of it.
    std::lock_guard lock(mu);
    for (auto& job : list) {
      // Items that are not objects are skipped without an id: an object, a 5 and another object
      // give two ids.
      if (!job.is_object()) continue;
      ids.push_back(AddLocked(std::move(job)));
    }
    Answer(res, 201, json::Value{{"ids", std::move(ids)}});
  }

  void Page(http::Response& res) {
    std::string html =
        "<!doctype html><meta charset=utf-8><title>plovex-dev-tenant</title>"
        "<style>body{font-family:sans-serif}td,th{padding:2px 8px;text-align:left}"
        ".failed{color:#b00}.done{color:#070}</style>"
        "<h1>Development tenant print queue</h1>";
    html += "<p>Point an agent at <code>" + XmlEscape(BaseURL()) +
            "</code> with the secret <code>" + XmlEscape(options.secret) + "</code>.</p>";
    html +=
        "<h2>Add a job</h2><form method=post action=/jobs>"
        "<p>Job id <input name=id required> client id <input name=clientId value=dev-tenant>"
        "<p>Destination <select name=destination><option>tcp<option>system</select>"
        " address (tcp) <input name=address placeholder=127.0.0.1:9100>"
        " printer (system) <input name=printerId>"
        "<p>Content type <select name=contentType><option>escpos<option>zpl<option>tspl"
        "<option>dpl<option>raw<option>pdf</select>"
        " copies <input name=copies type=number value=1 min=1 max=10>"
        " media <input name=mediaSize placeholder=80mm>"
        "<p>Payload<br><textarea name=payload rows=4 cols=60>Hello from the tenant\n</textarea>"
        "<br><label><input type=checkbox name=base64> the payload is Base64 already</label>"
        "<p><button>Add to the queue</button></form>";
    html +=
        "<h2>Queue</h2><table><tr><th>Entry<th>Job id<th>Destination<th>Handed out"
        "<th>Acknowledgement<th>Error";
    {
      // Only the table reads guarded data, so the fixed parts of the page are built without the
      // lock.
      std::lock_guard lock(mu);
      for (const auto& item : entries) {
        const int64_t id = item.first;
        const Entry& entry = item.second;
        auto text = [&](const char* key) {
          // Add accepts any JSON value, and a field may be missing or not a string; such cells
          // stay blank.
          const json::Value* v = entry.payload.is_object() && entry.payload.contains(key)
                                     ? &entry.payload[key]
                                     : nullptr;
          return XmlEscape(v && v->is_string() ? v->get<std::string>() : std::string());
        };
        // A job with an address shows it; otherwise the printer id takes its place.
        std::string where = text("address");
        if (where.empty()) where = text("printerId");
        // The acknowledgement doubles as the cell's class. Ack stores no values but "done" and
        // "failed", which are the two classes the page styles.
        html += "<tr><td>" + std::to_string(id) + "<td>" + text("id") + "<td>" +
                text("destination") + " " + where + "<td>" + std::to_string(entry.claims) +
                "<td class=" + (entry.ack.empty() ? std::string("waiting") : entry.ack) + ">" +
                (entry.ack.empty() ? std::string("waiting") : entry.ack) + "<td>" +
                XmlEscape(entry.error);
      }
    }
    html += "</table>";
    res.status = 200;
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = std::move(html);
  }

  // The port comes from the server rather than the options, so the URL is right even when port 0
  // was asked for. It needs a server that listens.
  std::string BaseURL() const { return "http://" + JoinHostPort(host, server->port()); }
};

DevTenant::DevTenant(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Held acknowledgements are released first, since each one occupies a worker while the server
// tries to stop. Shutdown gets a deadline two seconds away, and the join keeps Impl alive until
// Serve has returned.
DevTenant::~DevTenant() {
  HoldAcks(false);
  impl_->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
  if (impl_->serving.joinable()) impl_->serving.join();
}

Result<std::unique_ptr<DevTenant>> DevTenant::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  Result<HostPort> hp = SplitHostPort(options.listen);
  if (!hp.ok()) return hp.status();
  // With a batch of 0, Claim would stop before its first entry and never hand out a job.
  if (options.batch < 1) options.batch = 1;
  // This host is used for the URL; Listen gets the original text.
  impl->host = hp->host.empty() ? "127.0.0.1" : hp->host;
  impl->options = options;

  auto router = std::make_shared<http::Router>();
  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into DevTenant,
  // because the Impl itself does not move.
  Impl* self = impl.get();
  router->Handle("GET", "/Print_agent/claim",
                 [self](http::Request& req, http::Response& res) { self->Claim(req, res); });
  router->Handle("POST", "/Print_agent/ack",
                 [self](http::Request& req, http::Response& res) { self->Ack(req, res); });
  router->Handle("GET", "/", [self](http::Request&, http::Response& res) { self->Page(res); });
  // Jobs carry their documents: up to the agent's own job body limit.
  constexpr std::size_t kJobsBodyLimit = 25'165'824;
  // The limit is 24 MiB (24 x 1024 x 1024). Base64 turns 3 bytes into 4, so that leaves room for a
  // document of roughly 18 MiB.
  router->Handle(
      "POST", "/jobs",
      [self](http::Request& req, http::Response& res) { self->AddFromForm(req, res); },
      http::Exec::kWorker, kJobsBodyLimit);
  router->Handle(
      "POST", "/dev/jobs",
      [self](http::Request& req, http::Response& res) { self->AddFromJson(req, res); },
      http::Exec::kWorker, kJobsBodyLimit);
  router->Handle("GET", "/dev/state", [self](http::Request&, http::Response& res) {
    std::lock_guard lock(self->mu);
    Answer(res, 200, self->StateLocked());
  });

  // The handler's copy of the shared_ptr keeps the router alive after Start returns.
  http::Handler handler = [self, router](http::Request& req, http::Response& res) {
    return self->Serve(req, res, *router);
  };
  http::ServerOptions server_options;
  server_options.worker_threads = 4;  // a held acknowledgement blocks one
  server_options.io_threads = 1;
  impl->server = std::make_unique<http::HttpServer>(handler, server_options);
  // Listening happens before the thread starts, so a bind error goes back to the caller with no
  // thread to clean up, and the port is known on return.
  if (Status st = impl->server->Listen(options.listen); !st.ok()) return st;
  impl->serving = std::thread([self] { self->server->Serve().IgnoreError(); });
  return std::unique_ptr<DevTenant>(new DevTenant(std::move(impl)));
}

int DevTenant::port() const { return impl_->server->port(); }

std::string DevTenant::url() const { return impl_->BaseURL(); }

const std::string& DevTenant::secret() const { return impl_->options.secret; }

int64_t DevTenant::Add(json::Value job) {
  std::lock_guard lock(impl_->mu);
  return impl_->AddLocked(std::move(job));
}

Result<std::vector<int64_t>> DevTenant::AddFromFile(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  Result<json::Value> list = json::Parse(*text);
  if (!list.ok()) return list.status().Wrap(path);
  if (!list->is_array()) return Status::Error(path + ": an array of jobs is required");
  std::vector<int64_t> ids;
  std::lock_guard lock(impl_->mu);
  // Every item is checked before the first is added, so a bad file leaves the queue as it was.
  for (auto& job : *list) {
    if (!job.is_object()) return Status::Error(path + ": every job must be an object");
  }
  for (auto& job : *list) ids.push_back(impl_->AddLocked(std::move(job)));
  return ids;
}

// Returns copies in id order, a snapshot that later claims do not change.
std::vector<Entry> DevTenant::Entries() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Entry> out;
  for (const auto& [id, entry] : impl_->entries) out.push_back(entry);
  return out;
}

std::optional<Entry> DevTenant::Get(int64_t id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return std::nullopt;
  return it->second;
}

// Counts entries, not calls: a job acknowledged three times adds 1.
size_t DevTenant::Acknowledged() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [id, entry] : impl_->entries) n += entry.acks > 0 ? 1 : 0;
  return n;
}

// Stays in force until called with status 0. Both values change under one lock, so Claim cannot
// pair a new status with an old body.
void DevTenant::SetClaimAnswer(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->claim_status = status;
  impl_->claim_body = std::move(body);
}

// A hold takes precedence over this answer. While a status is set, acknowledgements leave the
// entries untouched.
void DevTenant::SetAckAnswer(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->ack_status = status;
  impl_->ack_body = std::move(body);
}

void DevTenant::HoldAcks(bool hold) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->ack_hold = hold;
  }
  // Several acknowledgements may be waiting, so all are woken, after mu is free for them to take.
  // One that finds the hold switched on again goes back to waiting.
  impl_->ack_released.notify_all();
}

// The log has its own mutex, so mu is not needed.
std::vector<RecordedRequest> DevTenant::Requests() const { return impl_->log.Requests(); }

json::Value DevTenant::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->StateLocked();
}

}  // namespace plovex::devtenant
