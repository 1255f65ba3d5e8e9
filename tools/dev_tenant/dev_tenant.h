#pragma once
// DevTenant: a small stand-in for a tenant server's print queue, for development and
// tests. It speaks the agent's side of the tenant pull protocol on a loopback address
// (plain HTTP):
// - GET /Print_agent/claim?secret=S: with the right secret (in the query and in
//   "X-Agent-Secret"), {"ok": true, "jobs": [{"id", "payload"}...]} with the oldest
//   entries not yet acknowledged, at most `batch` of them (10 by default). An entry
//   handed out but never acknowledged is handed out again by the next claim, so an
//   agent that died between accepting a job and acknowledging it sees it again. A
//   wrong secret gets {"ok": false, "error": "invalid secret"}.
// - POST /Print_agent/ack: a JSON body {"error", "job_id", "secret", "status"}; with
//   the right secret and a known entry, records the acknowledgement ("done" or
//   "failed" with its error) and answers {"ok": true}; otherwise 400, 401 or 404.
// Development pages: GET "/" shows the queue with each entry's acknowledgement and a
// form that adds a job (POST /jobs, form encoded); POST /dev/jobs adds jobs from a
// JSON body (one Job object or an array of them) and answers {"ids": [...]}; GET
// /dev/state gives the queue as JSON.
//
// For tests: every request is recorded; claims and acknowledgements can be answered
// with a fixed status and body instead.
//
// Thread safety: every method may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "dev_peer/request_log.h"

namespace plovex::devtenant {

inline constexpr int kDefaultBatch = 10;

struct Options {
  std::string listen = "127.0.0.1:0";  // loopback host and port (0: any free port)
  std::string secret = "dev-secret";
  int batch = kDefaultBatch;  // entries handed out per claim at most
};

using devpeer::RecordedRequest;

// One queue entry as the tenant sees it.
struct Entry {
  int64_t id = 0;
  json::Value payload;  // the Job
  int64_t claims = 0;   // times handed out
  std::string ack;      // "" (not acknowledged), "done" or "failed"
  std::string error;    // the acknowledgement's error text
  int64_t acks = 0;     // acknowledgements received
};

class DevTenant {
 public:
  static Result<std::unique_ptr<DevTenant>> Start(Options options);
  ~DevTenant();
  DevTenant(const DevTenant&) = delete;
  DevTenant& operator=(const DevTenant&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const;
  const std::string& secret() const;

  // Adds a job (a Job object; not checked) to the queue; its entry id.
  int64_t Add(json::Value job);
  // Adds the jobs of a JSON file: an array of Job objects.
  Result<std::vector<int64_t>> AddFromFile(const std::string& path);

  std::vector<Entry> Entries() const;
  std::optional<Entry> Get(int64_t id) const;
  // Entries acknowledged so far (by at least one acknowledgement).
  size_t Acknowledged() const;

  // Answers claims (or acknowledgements) with this status and body instead of
  // serving them (status 0: normal service).
  void SetClaimAnswer(int status, std::string body = "");
  void SetAckAnswer(int status, std::string body = "");
  // While held, acknowledgements are received (and recorded) but not answered; on
  // release the held ones get 503 and are not recorded as acknowledgements.
  void HoldAcks(bool hold);

  std::vector<RecordedRequest> Requests() const;
  json::Value State() const;

  struct Impl;

 private:
  explicit DevTenant(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plovex::devtenant
