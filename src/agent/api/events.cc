// GET /v1/events: the agent's push events as a "text/event-stream" (events/event_hub.h).
// A reader that reconnects names the last event it read in "Last-Event-ID". Open to
// the user's own status page without a token (its Jobs view follows the jobs live).

#include "agent/api/api.h"
#include "agent/respond.h"
#include "events/event_hub.h"
#include "http/stream.h"

namespace plovex::agent::api {

void AddEventRoutes(RouteTable& routes, const Services& services) {
  // Opening a stream only queues on it: inline, no worker is held.
  routes.Add({.method = "GET",
              .pattern = "/v1/events",
              .access = Access::kTokenOrOwnPage,
              .exec = http::Exec::kInline,
              .fn = [hub = services.events](http::Request& req, http::Response& res) {
                if (hub == nullptr) return WriteError(res, 503, events::kStopping);
                auto stream = hub->Open(req.headers.Get("Last-Event-ID"));
                if (!stream.ok()) return WriteError(res, 503, stream.status().message());
                res.status = 200;
                res.headers.Set("Content-Type", "text/event-stream");
                res.stream = std::move(*stream);
              }});
}

}  // namespace plovex::agent::api
