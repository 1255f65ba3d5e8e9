// GET /v1/events: the agent's push events as a "text/event-stream" (events/event_hub.h).
// A reader that reconnects names the last event it read in "Last-Event-ID". Open to
// the user's own status page without a token (its Jobs view follows the jobs live).
// A paired app's stream carries the events of its own jobs only (replayed ones too),
// besides printer events, and ends when its pairing ends (unpaired, removed, evicted,
// or replaced by a new pairing of its client id); the owner of the computer's carries
// every event.

#include "agent/api/api.h"
#include "agent/net_util.h"
#include "agent/respond.h"
#include "config/authorization.h"
#include "config/config_store.h"
#include "events/event_hub.h"
#include "http/stream.h"

namespace plovex::agent::api {

void AddEventRoutes(RouteTable& routes, const Services& services) {
  // Opening a stream only queues on it: inline, no worker is held.
  routes.Add({.method = "GET",
              .pattern = "/v1/events",
              .access = Access::kTokenOrOwnPage,
              .exec = http::Exec::kInline,
              .caller_fn = [hub = services.events, store = services.config_store](
                               const Caller& caller, http::Request& req, http::Response& res) {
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
                // The pairing may have ended since its token was checked, before the
                // stream was there to be ended with it: ended here instead.
                if (!caller.computer_owner &&
                    (store == nullptr || store->ClientOf(config::BearerToken(req.headers.Get(
                                             "Authorization"))) != caller.client_id)) {
                  (*stream)->Close();
                }
                res.status = 200;
                res.headers.Set("Content-Type", "text/event-stream");
                res.stream = std::move(*stream);
              }});
}

}  // namespace plovex::agent::api
