// LAN sharing: POST /v1/settings (the sharing switch) and GET /v1/ca.crt (the LAN
// certificate).

#include "agent/api/api.h"
#include "agent/health.h"
#include "agent/respond.h"

namespace plovex::agent::api {
namespace {

void UpdateSettings(const Services& services, http::Request& req, http::Response& res) {
  if (!services.config_store) return WriteError(res, 503, "config is unavailable");
  auto body = ReadJsonBody(req);
  bool enabled = false;
  if (!body.ok() || !(body->is_object() || body->is_null()) ||
      !json::GetBool(*body, "lanShareEnabled", &enabled).ok()) {
    return WriteError(res, 400, "invalid JSON");
  }
  if (!json::Has(*body, "lanShareEnabled")) {
    return WriteError(res, 400, "lanShareEnabled is required");
  }
  if (Status st = services.lan_service->SetSharing(enabled); !st.ok()) {
    return WriteError(res, 500, st.message());
  }
  // Sharing off: no device of the network follows this computer any longer, over the
  // plain listener (which stays open for this computer) neither.
  if (!enabled && services.events) services.events->EndPeerStreams();
  std::vector<std::string> ips = services.lan_service->Addresses();
  json::Value answer = json::Value::object();
  answer["lanHttpURLs"] = ListOrNull(LanHttpURLs(ips, services.address()));
  answer["lanHttpsURLs"] = ListOrNull(LanHttpsURLs(ips));
  answer["lanShareEnabled"] = enabled;
  WriteJson(res, 200, answer);
}

// The certificate loaded when sharing was switched on (or renewed since), from
// memory; no file is read.
void LanCa(lan::LanService& lan, http::Response& res) {
  if (!lan.SharingOn()) return WriteError(res, 404, "LAN sharing is off");
  std::string pem = lan.CaPem();
  if (pem.empty()) return WriteError(res, 503, "LAN certificate is not ready");
  res.status = 200;
  res.headers.Set("Content-Type", "application/x-x509-ca-cert");
  res.headers.Set("Content-Disposition", "attachment; filename=plovex-print-agent.crt");
  res.body = std::move(pem);
}

}  // namespace

void AddLanRoutes(RouteTable& routes, const Services& services) {
  // The certificate is served from memory; switching sharing on may generate the
  // certificate and waits for the HTTPS listener.
  routes.Add({.method = "GET",
              .pattern = "/v1/ca.crt",
              .access = Access::kPublic,
              .exec = http::Exec::kInline,
              .fn = [lan = services.lan_service](http::Request&, http::Response& res) {
                LanCa(*lan, res);
              }});
  routes.Add({.method = "POST",
              .pattern = "/v1/settings",
              // The user's own page or programs: no web page of any other origin may
              // open this computer to the network, on this computer neither.
              .access = Access::kOwnPage,
              .refusal = "settings can only be changed on this computer",
              .fn = [services](http::Request& req, http::Response& res) {
                UpdateSettings(services, req, res);
              }});
}

}  // namespace plovex::agent::api
