#pragma once
// The agent's HTTP API as small modules, one per area, each adding its routes to a
// RouteTable (routes.h). Endpoints turn requests into calls of the services and map
// the services' domain results to HTTP status codes; nothing below the agent speaks
// HTTP status.
//
// Every error body is {"message": text} (respond.h). Ownership: the services are
// borrowed; the owner (Server) keeps them alive while any handler of a table made
// from them can run.

#include <functional>
#include <memory>
#include <string>

#include "agent/api/routes.h"
#include "agent/origin_policy.h"
#include "common/context.h"
#include "config/config_store.h"
#include "config/pair_throttle.h"
#include "events/event_hub.h"
#include "fleet/fleet.h"
#include "jobs/service.h"
#include "lan/service.h"
#include "printer/cache.h"
#include "printer/ipp_client.h"
#include "pull/controller.h"

namespace plovex::agent::api {

// The answer to a token holder who is not this computer's own user when a route would
// change where the agent connects (tenant pull, cloud fleet).
inline constexpr char kOutboundSettingsMessage[] =
    "pull and fleet settings can only be changed on this computer";

struct Services {
  config::ConfigStore* config_store = nullptr;  // null when it could not be opened
  config::PairThrottle* pair_throttle = nullptr;
  printer::Cached* printers = nullptr;
  printer::IppClient* ipp = nullptr;  // the printing system over IPP; may be null
  jobs::JobService* job_service = nullptr;
  pull::PullController* pull_controller = nullptr;
  lan::LanService* lan_service = nullptr;
  fleet::Fleet* fleet_service = nullptr;
  events::EventHub* events = nullptr;  // push events; null: GET /v1/events answers 503
  // The plain listener's address in use (the fall-back address once it was used).
  std::function<std::string()> address;
  // Why LAN sharing is blocked: another account's program holds the agent's port
  // (Server::port_conflict); empty when it is not.
  std::function<std::string()> port_conflict;
  bool fixed_token = false;  // a fixed token replaces pairing
  // Parent of request-bound work (listings, the test print); cancelled at the end.
  Context lifetime;
  // The origin policy of the chain the table belongs to.
  std::shared_ptr<const OriginPolicy> origins;
};

// POST /v1/pair, DELETE /v1/pair, GET /v1/pairings, DELETE /v1/pairings/{clientId}.
void AddPairingRoutes(RouteTable& routes, const Services& services);
// GET /printers, GET /v1/printers, GET /v1/printers/{id}.
void AddPrinterRoutes(RouteTable& routes, const Services& services);
// GET /, GET /health, GET /v1/health, GET /v1/diagnostics, GET /v1/support.
void AddHealthRoutes(RouteTable& routes, const Services& services);
// POST /v1/jobs, GET /v1/jobs, GET /v1/jobs/{id}, POST /v1/jobs/{id}/cancel,
// POST /v1/jobs/{id}/retry, POST /v1/jobs/seen, POST /v1/printers/{id}/test.
void AddJobRoutes(RouteTable& routes, const Services& services);
// GET /v1/ca.crt, POST /v1/settings.
void AddLanRoutes(RouteTable& routes, const Services& services);
// GET /v1/tcp-printers/{address}/status (tcp_printers.cc).
void AddTcpPrinterRoutes(RouteTable& routes, const Services& services);
// POST /v1/fleet/enroll, GET /v1/fleet/status, DELETE /v1/fleet/enrollment,
// GET /v1/fleet/configuration.
void AddFleetRoutes(RouteTable& routes, const Services& services);
// POST /v1/pull-config.
void AddPullRoutes(RouteTable& routes, const Services& services);
// GET /v1/events.
void AddEventRoutes(RouteTable& routes, const Services& services);

// Every route of the API, in the order above.
void AddAllRoutes(RouteTable& routes, const Services& services);

}  // namespace plovex::agent::api
