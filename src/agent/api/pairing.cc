// POST /v1/pair, DELETE /v1/pair, GET /v1/pairings and DELETE /v1/pairings/{clientId}.

#include <fmt/format.h>

#include "agent/api/api.h"
#include "agent/health.h"
#include "agent/respond.h"
#include "common/caller.h"
#include "common/web_origin.h"
#include "config/authorization.h"
#include "config/pairings_body.h"

namespace plovex::agent::api {
namespace {

constexpr std::string_view kPairingUnavailable = "pairing is unavailable";

void Pair(config::ConfigStore* store, config::PairThrottle& throttle, const OriginPolicy& policy,
          http::Request& req, http::Response& res) {
  if (!store) return WriteError(res, 503, kPairingUnavailable);
  auto body = ReadJsonBody(req);
  std::string code, client_id, origin;
  if (!body.ok() || !json::GetString(*body, "pairingCode", &code).ok() ||
      !json::GetString(*body, "clientId", &client_id).ok() ||
      !json::GetString(*body, "origin", &origin).ok()) {
    return WriteError(res, 400, "invalid JSON");
  }
  std::string header_origin = req.headers.Get("Origin");
  if (origin.empty()) {
    origin = header_origin;
  } else if (!header_origin.empty() && header_origin != origin) {
    return WriteError(res, 400, "origin mismatch");
  }
  // Pairing trusts the origin: only a web page's own origin, never the opaque "null"
  // of a sandboxed frame or a local file (every such page would share it) or any other
  // text. Without one ("lan:" + client id) no origin is trusted.
  if (!origin.empty() && !IsOriginTuple(origin)) {
    return WriteError(res, 403, "pairing needs a web origin");
  }
  // The client id names the app in each of its jobs and their events: bounded as a
  // job's "clientId" is, before the code is looked at; not a failed attempt.
  if (client_id.size() > kMaxClientIdBytes) {
    return WriteError(res, 400,
                      fmt::format("clientId must be at most {} bytes", kMaxClientIdBytes));
  }
  const config::PairBucket bucket = PairBucketFor(policy, req, header_origin);
  if (int64_t retry = throttle.RetryAfterSeconds(bucket); retry > 0) {
    json::Value answer = json::Value::object();
    answer["message"] = "too many failed pairing attempts";
    answer["retryAfterSeconds"] = retry;
    return WriteJson(res, 429, answer);
  }
  auto token = store->Pair(code, client_id, origin);
  // The code was right: not a failed attempt, and the code stays for the user's next try
  // (once the other app is removed, or with another client id).
  if (token.status().Is(Code::kFailedPrecondition)) {
    return WriteError(res, 409, token.status().message());
  }
  if (!token.ok()) {
    throttle.RecordFailure(bucket);
    return WriteError(res, 401, token.status().message());
  }
  throttle.RecordSuccess(bucket);
  json::Value answer = json::Value::object();
  answer["paired"] = true;
  answer["token"] = *token;
  WriteJson(res, 201, answer);
}

void Unpair(config::ConfigStore* store, http::Request& req, http::Response& res) {
  if (!store) return WriteError(res, 503, kPairingUnavailable);
  // The bearer token itself selects the pairing to end; the request has no field for naming a
  // different one.
  Status st = store->UnpairByToken(config::BearerToken(req.headers.Get("Authorization")));
  if (!st.ok()) return WriteError(res, 500, st.message());
  json::Value answer = json::Value::object();
  answer["paired"] = false;
  WriteJson(res, 200, answer);
}

void RemovePairing(config::ConfigStore* store, const std::string& client_id, http::Response& res) {
  if (!store) return WriteError(res, 503, kPairingUnavailable);
  Status st = store->UnpairClient(client_id);
  if (st.Is(Code::kNotFound)) return WriteError(res, 404, st.message());
  if (!st.ok()) return WriteError(res, 500, st.message());
  json::Value answer = json::Value::object();
  answer["paired"] = false;
  WriteJson(res, 200, answer);
}

}  // namespace

void AddPairingRoutes(RouteTable& routes, const Services& services) {
  using http::Exec;
  config::ConfigStore* store = services.config_store;
  // Pairing saves config.json: worker threads.
  routes.Add({.method = "POST",
              .pattern = "/v1/pair",
              .access = Access::kPublic,
              // Any site's page may pair; the user's code is the consent.
              .any_origin = true,
              .fn = [store, throttle = services.pair_throttle, policy = services.origins](
                        http::Request& req, http::Response& res) {
                Pair(store, *throttle, *policy, req, res);
              }});
  routes.Add({.method = "DELETE",
              .pattern = "/v1/pair",
              .access = Access::kToken,
              .fn = [store](http::Request& req, http::Response& res) { Unpair(store, req, res); }});
  // A token holder sees its own pairing; the user (own page, local programs) all.
  routes.Add({.method = "GET",
              .pattern = "/v1/pairings",
              .access = Access::kTokenOrOwnPage,
              .exec = Exec::kInline,
              .caller_fn = [store](const Caller& caller, http::Request&, http::Response& res) {
                WriteJson(res, 200, config::PairingsBody(store, caller));
              }});
  // The status page's Remove: only the user removes an app.
  routes.Add({.method = "DELETE",
              .pattern = "/v1/pairings/{clientId}",
              .access = Access::kOwnPage,
              .refusal = "pairings can only be changed on this computer",
              .fn = [store](http::Request& req, http::Response& res) {
                RemovePairing(store, req.PathValue("clientId"), res);
              }});
}

}  // namespace plovex::agent::api
