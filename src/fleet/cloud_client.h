#pragma once
// CloudClient: the agent's only way to the cloud fleet service. It knows the
// service's base URL and the device token issued at enrollment and sends the three
// calls of the cloud API over its own HTTP client (net/http_client.h: 15 s overall,
// 10 s to connect including TLS, TLS 1.2 or newer, keep-alive 30 s, proxies from the
// environment, at most 1 MiB of answer, redirects followed only within the base URL's
// origin (same scheme, host and port; one elsewhere is the error "redirect to another
// origin refused" and nothing, body or token, is sent there), to https only — also
// http in development mode).
//
// - Enroll: POST <base>/api/print-agent-connect/enroll, no Authorization; the
//   answer's "data" must carry a non-empty "agent_id" and "token", else "enroll
//   response missing agentId or deviceToken".
// - Heartbeat: POST <base>/api/print-agent-connect/heartbeat with "Authorization:
//   Bearer <device token>"; the answer's body is ignored.
// - GetConfiguration: GET <base>/api/print-agent-connect/configuration with the
//   bearer token; an answer without "data" gives an empty record.
// Every call sends "Accept: application/json"; POSTs send "Content-Type:
// application/json" and a compact JSON body. An answer with status 300 or higher is
// the error "cloud request failed: <code> <reason>" (its body discarded; a redirect
// the client could not follow never counts as success); transport failures carry
// the HTTP client's error text, which never contains the token.
//
// Thread safety: every method may be called from several threads at once. The base
// URL and the HTTP settings never change; the device token is read under a lock. A
// new enrollment makes a new client.

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/status.h"
#include "fleet/cloud_records.h"
#include "net/http_client.h"

namespace plovex::fleet {

struct Enrollment {
  std::string agent_id;
  std::string device_token;
};

class CloudClient {
 public:
  // Removes every trailing "/" from `base_url`. `http` adjusts the HTTP settings
  // (tests trust a certificate of their own through ca_file); redirects stay within
  // the origin whatever `http` says, and to plain http only in development mode.
  CloudClient(std::string_view base_url, std::string device_token,
              net::HttpClientOptions http = {});

  const std::string& BaseUrl() const { return base_url_; }
  std::string DeviceToken() const;

  Result<Enrollment> Enroll(const Context& ctx, const CloudEnrollRequest& request);
  Status Heartbeat(const Context& ctx, const HeartbeatRequest& request);
  Result<CloudConfiguration> GetConfiguration(const Context& ctx);

 private:
  // Sends one request; the body of an answer below 300, or the error.
  Result<std::string> send(const Context& ctx, net::HttpRequest request);

  const std::string base_url_;
  net::HttpClient client_;
  const std::string device_token_;
};

std::shared_ptr<CloudClient> NewCloudClient(std::string_view base_url, std::string device_token,
                                            net::HttpClientOptions http = {});

}  // namespace plovex::fleet
