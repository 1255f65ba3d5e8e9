// The cloud fleet endpoints: POST /v1/fleet/enroll, GET /v1/fleet/status,
// DELETE /v1/fleet/enrollment and GET /v1/fleet/configuration.

#include "agent/api/api.h"
#include "agent/respond.h"
#include "common/json.h"

namespace plovex::agent::api {
namespace {

constexpr std::string_view kEnrollmentUnavailable = "fleet enrollment is unavailable";

void Enroll(config::ConfigStore* store, fleet::Fleet& fleet, http::Request& req,
            http::Response& res) {
  if (!store) return WriteError(res, 503, kEnrollmentUnavailable);
  Result<json::Value> body = ReadJsonBody(req);
  std::string base_url, code, display_name;
  if (!body.ok() || !(body->is_object() || body->is_null()) ||
      !json::GetString(*body, "cloudBaseURL", &base_url).ok() ||
      !json::GetString(*body, "code", &code).ok() ||
      !json::GetString(*body, "displayName", &display_name).ok()) {
    return WriteError(res, 400, "invalid JSON");
  }
  fleet::EnrollResult result = fleet.Enroll(Context::Background(), base_url, code, display_name);
  switch (result.kind) {
    case fleet::EnrollResult::Kind::kEnrolled:
      return WriteJson(res, 201, fleet::ToJson(result.status));
    case fleet::EnrollResult::Kind::kNoStore:
      return WriteError(res, 503, kEnrollmentUnavailable);
    case fleet::EnrollResult::Kind::kInvalid:
      return WriteError(res, 400, result.message);
    case fleet::EnrollResult::Kind::kCloudFailed:
      return WriteError(res, 502, "enrollment failed");
    case fleet::EnrollResult::Kind::kPersistFailed:
      return WriteError(res, 500, "could not persist enrollment");
  }
}

}  // namespace

void AddFleetRoutes(RouteTable& routes, const Services& services) {
  using http::Exec;
  config::ConfigStore* store = services.config_store;
  fleet::Fleet* fleet = services.fleet_service;
  // Enroll calls the cloud; status reads the store (whose lock a save holds through
  // its fsync); revoke waits for the loop: worker threads. The configuration is
  // memory only.
  routes.Add({.method = "POST",
              .pattern = "/v1/fleet/enroll",
              // Where the agent connects, with which secret: only this computer's own
              // user decides, never a token paired from elsewhere.
              .access = Access::kTokenAndLoopback,
              .refusal = kOutboundSettingsMessage,
              .fn = [store, fleet](http::Request& req, http::Response& res) {
                Enroll(store, *fleet, req, res);
              }});
  routes.Add({.method = "GET",
              .pattern = "/v1/fleet/status",
              .access = Access::kToken,
              .fn = [fleet](http::Request&, http::Response& res) {
                std::optional<fleet::FleetStatus> status = fleet->Status();
                if (!status) return WriteError(res, 503, "fleet status is unavailable");
                WriteJson(res, 200, fleet::ToJson(*status));
              }});
  routes.Add({.method = "DELETE",
              .pattern = "/v1/fleet/enrollment",
              // Where the agent connects, with which secret: only this computer's own
              // user decides, never a token paired from elsewhere.
              .access = Access::kTokenAndLoopback,
              .refusal = kOutboundSettingsMessage,
              .fn = [store, fleet](http::Request&, http::Response& res) {
                if (!store) return WriteError(res, 503, kEnrollmentUnavailable);
                if (!fleet->Revoke().ok())
                  return WriteError(res, 500, "could not revoke enrollment");
                WriteJson(res, 200, fleet::ToJson(fleet::FleetStatus{}));
              }});
  routes.Add({.method = "GET",
              .pattern = "/v1/fleet/configuration",
              .access = Access::kToken,
              .exec = Exec::kInline,
              .fn = [fleet](http::Request&, http::Response& res) {
                WriteJson(res, 200, fleet::ToJson(fleet->cloud_configuration()));
              }});
}

}  // namespace plovex::agent::api
