// The cloud fleet endpoints and the wiring of the fleet loop into the server.

#include <chrono>

#include "agent/net_util.h"
#include "agent/respond.h"
#include "agent/server.h"
#include "common/json.h"
#include "fleet/heartbeat.h"

namespace plovex::agent {
namespace {

// The heartbeat's printer listing has its own limit, apart from the loop's context.
constexpr auto kHeartbeatListingLimit = std::chrono::seconds(10);

}  // namespace

std::unique_ptr<fleet::Fleet> Server::newFleet() {
  fleet::Fleet::Options options;
  options.heartbeat = [this] {
    Context listing = Context::WithTimeout(Context::Background(), kHeartbeatListingLimit);
    Result<std::vector<printer::Info>> printers = printers_->List(listing);
    std::optional<jobs::JobStats> queue;
    std::string last_failed;
    waitForJobs();
    if (jobStore_) {
      queue = jobStore_->Stats();
      last_failed = jobStore_->LastFailedError();
    }
    return fleet::buildHeartbeat(printers, queue, last_failed);
  };
  return std::make_unique<fleet::Fleet>(configStore_.get(), std::move(options));
}

void Server::registerFleetRoutes(http::Router& router) {
  using http::Exec;
  // Enroll calls the cloud; status reads the store (whose lock a save holds through
  // its fsync); revoke waits for the loop: worker threads. The configuration is
  // memory only.
  router.Handle(
      "POST", "/v1/fleet/enroll",
      [this](http::Request& req, http::Response& res) {
        if (!authorized(req)) return writeError(res, 401, "unauthorized");
        // Which cloud the agent reports to: only this computer's own user decides.
        if (!IsLocalSameUserPeer(req)) return writeError(res, 403, kOutboundSettingsMessage);
        if (!configStore_) return writeError(res, 503, "fleet enrollment is unavailable");
        Result<json::Value> body = readJSONBody(req);
        std::string base_url, code, display_name;
        if (!body.ok() || !(body->is_object() || body->is_null()) ||
            !json::GetString(*body, "cloudBaseURL", &base_url).ok() ||
            !json::GetString(*body, "code", &code).ok() ||
            !json::GetString(*body, "displayName", &display_name).ok()) {
          return writeError(res, 400, "invalid JSON");
        }
        fleet::EnrollResult result =
            fleet_->Enroll(Context::Background(), base_url, code, display_name);
        switch (result.kind) {
          case fleet::EnrollResult::Kind::kEnrolled:
            return writeJSON(res, 201, fleet::ToJson(result.status));
          case fleet::EnrollResult::Kind::kNoStore:
            return writeError(res, 503, "fleet enrollment is unavailable");
          case fleet::EnrollResult::Kind::kInvalid:
            return writeError(res, 400, result.message);
          case fleet::EnrollResult::Kind::kCloudFailed:
            return writeError(res, 502, "enrollment failed");
          case fleet::EnrollResult::Kind::kPersistFailed:
            return writeError(res, 500, "could not persist enrollment");
        }
      },
      Exec::kWorker);
  router.Handle(
      "GET", "/v1/fleet/status",
      [this](http::Request& req, http::Response& res) {
        if (!authorized(req)) return writeError(res, 401, "unauthorized");
        std::optional<fleet::FleetStatus> status = fleet_->Status();
        if (!status) return writeError(res, 503, "fleet status is unavailable");
        writeJSON(res, 200, fleet::ToJson(*status));
      },
      Exec::kWorker);
  router.Handle(
      "DELETE", "/v1/fleet/enrollment",
      [this](http::Request& req, http::Response& res) {
        if (!authorized(req)) return writeError(res, 401, "unauthorized");
        // Which cloud the agent reports to: only this computer's own user decides.
        if (!IsLocalSameUserPeer(req)) return writeError(res, 403, kOutboundSettingsMessage);
        if (!configStore_) return writeError(res, 503, "fleet enrollment is unavailable");
        if (!fleet_->Revoke().ok()) return writeError(res, 500, "could not revoke enrollment");
        writeJSON(res, 200, fleet::ToJson(fleet::FleetStatus{}));
      },
      Exec::kWorker);
  router.Handle(
      "GET", "/v1/fleet/configuration",
      [this](http::Request& req, http::Response& res) {
        if (!authorized(req)) return writeError(res, 401, "unauthorized");
        writeJSON(res, 200, fleet::ToJson(fleet_->cloudConfiguration()));
      },
      Exec::kInline);
}

}  // namespace plovex::agent
