// POST /v1/pair, DELETE /v1/pair and GET /v1/pairings.

#include "agent/health.h"
#include "agent/net_util.h"
#include "agent/respond.h"
#include "agent/server.h"
#include "config/authorization.h"
#include "config/pairings_body.h"

namespace plovex::agent {

// The order of the checks matters: the throttle is asked before the store, so a blocked bucket
// gets 429 even with the right code, and that code is not used up.
void Server::pair(http::Request& req, http::Response& res, const OriginPolicy& policy) {
  if (!configStore_) return writeError(res, 503, "pairing is unavailable");
  auto body = readJSONBody(req);
  std::string code, client_id, origin;
  if (!body.ok() || !json::GetString(*body, "pairingCode", &code).ok() ||
      !json::GetString(*body, "clientId", &client_id).ok() ||
      !json::GetString(*body, "origin", &origin).ok()) {
    return writeError(res, 400, "invalid JSON");
  }
  std::string header_origin = req.headers.Get("Origin");
  if (origin.empty()) {
    // A body without an origin takes the header's. When both are given they must be equal, so a
    // page cannot pair under another site's name.
    origin = header_origin;
  } else if (!header_origin.empty() && header_origin != origin) {
    return writeError(res, 400, "origin mismatch");
  }
  // The bucket is chosen by the header origin, not by the one in the body, and the same bucket
  // must receive the result below.
  const config::PairBucket bucket = PairBucketFor(policy, req, header_origin);
  if (int64_t retry = pairThrottle_.retryAfterSeconds(bucket); retry > 0) {
    json::Value answer = json::Value::object();
    answer["message"] = "too many failed pairing attempts";
    answer["retryAfterSeconds"] = retry;
    return writeJSON(res, 429, answer);
  }
  auto token = configStore_->Pair(code, client_id, origin);
  if (!token.ok()) {
    // Failures are counted only here, so requests answered 400 or 503 above leave the throttle as
    // it was.
    pairThrottle_.RecordFailure(bucket);
    return writeError(res, 401, token.status().message());
  }
  pairThrottle_.RecordSuccess(bucket);
  json::Value answer = json::Value::object();
  answer["paired"] = true;
  answer["token"] = *token;
  writeJSON(res, 201, answer);
}

void Server::unpair(http::Request& req, http::Response& res) {
  if (!authorized(req)) return writeError(res, 401, "unauthorized");
  if (!configStore_) return writeError(res, 503, "pairing is unavailable");
  // A caller can pass the check above with a token that no pairing holds, such as a fixed one; the
  // store then reports an error and the answer is 500.
  Status st = configStore_->UnpairByToken(config::BearerToken(req.headers.Get("Authorization")));
  if (!st.ok()) return writeError(res, 500, st.message());
  json::Value answer = json::Value::object();
  answer["paired"] = false;
  writeJSON(res, 200, answer);
}

void Server::getPairings(http::Request& req, http::Response& res) {
  // Either proof is enough: a valid token from anywhere, or a local peer of the same user without
  // one.
  if (!authorized(req) && !IsLocalSameUserPeer(req)) {
    return writeError(res, 401, "unauthorized");
  }
  writeJSON(res, 200, config::PairingsBody(configStore_.get()));
}

}  // namespace plovex::agent
