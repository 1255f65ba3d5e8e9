// GET /, GET /health, GET /v1/health, GET /v1/diagnostics and GET /v1/support: the
// status page, health, diagnostics and the support information of the tray.

#include <chrono>

#include "agent/api/api.h"
#include "agent/health.h"
#include "agent/respond.h"
#include "agent/ui_page.h"
#include "common/log.h"
#include "config/pairings_body.h"
#include "printer/listing.h"

namespace plovex::agent::api {
namespace {

// How long diagnostics waits for a printer listing.
constexpr auto kRequestListingTimeout = std::chrono::seconds(15);

// One snapshot of the services for health and diagnostics; memory only.
// `caller`: whose pairing diagnostics' "client" names (an app: its own).
HealthInputs Inputs(const Services& s, const Caller& caller = Caller::ComputerOwner()) {
  HealthInputs in;
  in.listen = s.address();
  if (s.port_conflict) in.port_conflict = s.port_conflict();
  in.fixed_token = s.fixed_token;
  if (config::ConfigStore* store = s.config_store) {
    config::PairingsSummary summary = store->Summary();
    StoreSnapshot snapshot;
    snapshot.paired = store->IsPaired();
    snapshot.client_count = static_cast<int64_t>(summary.clients.size());
    snapshot.lan_share_enabled = store->LanShareEnabled();
    snapshot.pairing_code = store->PairingCode();
    const config::LatestPairing shown = config::PairingFor(summary, caller);
    snapshot.last_client_id = shown.client_id;
    snapshot.last_client_origin = shown.origin;
    in.store = std::move(snapshot);
  }
  // Health does not wait for a job store still opening: it answers without the queue.
  if (auto jobs = s.job_service->Peek()) {
    in.queue = std::move(jobs->stats);
    in.unseen_failed_jobs = jobs->unseen_failed;
    in.job_store_fallback = std::move(jobs->fallback_file);
    for (auto& line : jobs->waiting_printers) {
      in.waiting_printers.push_back(
          {line.address, std::move(line.notes.reasons), std::move(line.notes.message), line.jobs});
    }
  }
  in.relay = pull::ToJson(s.pull_controller->Status());
  if (auto printers = s.printers->Peek()) {
    in.printer_count = static_cast<int64_t>(printers->size());
    for (const printer::Info& info : *printers) {
      if (auto attention = AttentionOf(info)) in.printer_attention.push_back(std::move(*attention));
    }
  }
  in.lan_ipv4s = s.lan_service->Addresses();
  return in;
}

}  // namespace

void AddHealthRoutes(RouteTable& routes, const Services& services) {
  using http::Exec;
  // Health and the page are memory only; diagnostics may wait for lpstat.
  routes.Add({.method = "GET",
              .pattern = "/",
              .access = Access::kPublic,
              .exec = Exec::kInline,
              .fn = [](http::Request&, http::Response& res) {
                res.status = 200;
                res.headers.Set("Content-Type", "text/html; charset=utf-8");
                // Never inside another site's frame: a click there, on a page the user
                // does not see, would be taken for the user's own (LAN sharing, Remove,
                // Retry).
                res.headers.Set("Content-Security-Policy", "frame-ancestors 'none'");
                res.headers.Set("X-Frame-Options", "DENY");
                res.body.assign(UiHtml());
              }});
  auto health = [services](http::Request& req, http::Response& res) {
    HealthInputs in = Inputs(services);
    in.show_pairing_code = ShowPairingCode(*services.origins, req, req.headers.Get("Origin"));
    WriteJson(res, 200, BuildHealth(in));
  };
  for (const char* path : {"/health", "/v1/health"}) {
    routes.Add({.method = "GET",
                .pattern = path,
                .access = Access::kPublic,
                .exec = Exec::kInline,
                .any_origin = true,
                .fn = health});
  }
  routes.Add({.method = "GET",
              .pattern = "/v1/diagnostics",
              .access = Access::kToken,
              .caller_fn = [services](const Caller& caller, http::Request&, http::Response& res) {
                services.job_service->Wait();
                HealthInputs in = Inputs(services, caller);
                auto listed = services.printers->List(
                    Context::WithTimeout(services.lifetime, kRequestListingTimeout));
                PrinterListing listing;
                listing.ok = listed.ok();
                listing.count = listed.ok() ? static_cast<int64_t>(listed->size()) : 0;
                if (!listed.ok()) listing.error = listed.status().message();
                in.listing = std::move(listing);
                WriteJson(res, 200, BuildDiagnostics(in));
              }});
  // For the user's own programs (the tray's diagnostics export), never a web page.
  // Reads the log files: a worker thread.
  routes.Add({.method = "GET",
              .pattern = "/v1/support",
              .access = Access::kLocalProgram,
              .refusal = "support information is for local programs only",
              .fn = [jobs = services.job_service](http::Request&, http::Response& res) {
                std::vector<jobs::JobRecord> failed;
                if (jobs::JobStore* store = jobs->store()) {
                  failed = store->List(jobs::kStateFailed, "", 0);
                }
                WriteJson(res, 200,
                          BuildSupport(std::move(failed), log::TailLines(kSupportLogLines)));
              }});
}

}  // namespace plovex::agent::api
