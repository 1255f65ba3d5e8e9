// The tenant pull: POST /v1/pull-config.

#include "agent/api/api.h"
#include "agent/respond.h"
#include "common/json.h"
#include "common/strings.h"

namespace plovex::agent::api {
namespace {

constexpr std::string_view kPullConfigRequired = "tenant_url and secret required";

void SetPullConfig(config::ConfigStore* store, pull::PullController& pull, http::Request& req,
                   http::Response& res) {
  Result<json::Value> body = ReadJsonBody(req);
  std::string tenant_url, secret;
  // Values made only of white space pass here; the store trims them to empty, which
  // switches pulling off.
  if (!body.ok() || !json::GetString(*body, "tenant_url", &tenant_url).ok() ||
      !json::GetString(*body, "secret", &secret).ok() || tenant_url.empty() || secret.empty()) {
    return WriteError(res, 400, kPullConfigRequired);
  }
  // Blank values switch pulling off; any other URL must keep the secret off the wire.
  if (!TrimSpace(tenant_url).empty() && !TrimSpace(secret).empty()) {
    if (Status st = pull::CheckTenantUrl(TrimSpace(tenant_url)); !st.ok()) {
      return WriteError(res, 400, st.message());
    }
  }
  if (!store) return WriteError(res, 500, "config unavailable");
  if (!store->SetPullConfig(tenant_url, secret).ok()) {
    return WriteError(res, 500, "could not save config");
  }
  pull.Start();
  WriteJson(res, 200, json::Value{{"ok", true}});
}

}  // namespace

void AddPullRoutes(RouteTable& routes, const Services& services) {
  // Saves config.json: a worker thread.
  routes.Add({.method = "POST",
              .pattern = "/v1/pull-config",
              // Where the agent connects, with which secret: only this computer's own
              // user decides, never a token paired from elsewhere.
              .access = Access::kTokenAndLoopback,
              .refusal = kOutboundSettingsMessage,
              .fn = [store = services.config_store, pull = services.pull_controller](
                        http::Request& req, http::Response& res) {
                SetPullConfig(store, *pull, req, res);
              }});
}

}  // namespace plovex::agent::api
