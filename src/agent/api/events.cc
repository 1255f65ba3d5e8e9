// GET /v1/events: the agent's push events as a "text/event-stream" (events/event_hub.h).
// A reader that reconnects names the last event it read in "Last-Event-ID". Open to
// the user's own status page without a token (its Jobs view follows the jobs live).
// A paired app's stream carries the events of its own jobs only (replayed ones too),
// besides printer events; the owner of the computer's carries every event.

#include "agent/api/api.h"
#include "agent/net_util.h"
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
              .caller_fn = [hub = services.events](const Caller& caller, http::Request& req,
                                                   http::Response& res) {
                if (hub == nullptr) return WriteError(res, 503, events::kStopping);
                // An app reads the events of its own jobs (and those of no job); the owner
                // of the computer every event.
                std::optional<std::string> reader;
                if (!caller.computer_owner) reader = caller.client_id;
                // Slots are shared fairly: a device or another account has a few of
                // them, and some are kept for this computer's own user.
                auto stream =
                    hub->Open(req.headers.Get("Last-Event-ID"), std::move(reader), PeerKey(req));
                if (!stream.ok()) return WriteError(res, 503, stream.status().message());
                res.status = 200;
                res.headers.Set("Content-Type", "text/event-stream");
                res.stream = std::move(*stream);
              }});
}

}  // namespace plovex::agent::api
