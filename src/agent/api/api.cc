#include "agent/api/api.h"

namespace plovex::agent::api {

void AddAllRoutes(RouteTable& routes, const Services& services) {
  AddPairingRoutes(routes, services);
  AddPrinterRoutes(routes, services);
  AddHealthRoutes(routes, services);
  AddJobRoutes(routes, services);
  AddTcpPrinterRoutes(routes, services);
  AddLanRoutes(routes, services);
  AddFleetRoutes(routes, services);
  AddPullRoutes(routes, services);
  AddEventRoutes(routes, services);
}

}  // namespace plovex::agent::api
