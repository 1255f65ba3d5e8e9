#pragma once
// DevFleet: a small stand-in for the cloud fleet service, for development and tests.
//
// It serves the three calls of the cloud fleet API on a loopback address, over plain
// HTTP or over HTTPS with a certificate it makes at start (P-256, self-signed, for
// 127.0.0.1, ::1 and localhost; the PEM is available to trust it):
// - POST /api/print-agent-connect/enroll: a code it handed out (NewCode, or POST
//   /dev/codes) is used up and answered {"data": {"agent_id", "token"}} with the
//   agent id of the request and a new device token; any other code gets 401.
// - POST /api/print-agent-connect/heartbeat: with a token it issued, the body is kept
//   (the last 100) and answered {"data": {"ok": true}}; otherwise 401.
// - GET /api/print-agent-connect/configuration: with a token it issued,
//   {"data": <configuration>} with "agent_id" set to the agent's id; otherwise 401.
// Development pages: GET "/" shows the enrolled agents and the last heartbeats;
// GET /dev/state gives the same as JSON; PUT /dev/configuration replaces the
// configuration ("data" of configuration answers, a JSON object) at run time; POST
// /dev/codes hands out a new enrollment code {"code": "..."}.
//
// Every request is recorded (method, target, headers, body) for tests.
//
// Thread safety: every method may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "dev_peer/request_log.h"

namespace plovex::devfleet {

struct Options {
  std::string listen = "127.0.0.1:0";  // loopback host and port (0: any free port)
  bool tls = false;
  bool expired = false;             // with tls: a certificate that expired yesterday (tests)
  int64_t heartbeat_interval = 60;  // "heartbeat_interval" of the first configuration
};

using devpeer::RecordedRequest;

class DevFleet {
 public:
  static Result<std::unique_ptr<DevFleet>> Start(Options options);
  ~DevFleet();
  DevFleet(const DevFleet&) = delete;
  DevFleet& operator=(const DevFleet&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  int port() const;
  // The PEM of the certificate (empty over plain HTTP).
  std::string CertificatePem() const;

  std::string NewCode();
  void SetConfiguration(json::Value data);
  // Answers every API call with this status and {"error": ...} (0: normal service).
  void SetFailStatus(int status);

  std::vector<RecordedRequest> Requests() const;
  std::vector<json::Value> Heartbeats() const;  // oldest first
  size_t HeartbeatCount() const;                // all heartbeats accepted so far
  json::Value State() const;                    // GET /dev/state

  struct Impl;

 private:
  explicit DevFleet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plovex::devfleet
