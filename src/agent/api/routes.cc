/*
 * Matches each request to a registered route and applies that route's access rule before handing
 * back the step that will run. Add feeds the router and a parallel list of routes; Route uses the
 * index the router reports to find the matching declaration in that list. A caller who fails the
 * rule gets a replacement step that writes the error, so the route's own handler never runs for
 * it. The token test is the function given to the constructor, while the peer and origin tests
 * come from the network helpers.
 */
#include "agent/api/routes.h"

#include <algorithm>

#include "agent/net_util.h"
#include "agent/respond.h"

namespace plovex::agent::api {
namespace {

constexpr std::string_view kUnauthorized = "unauthorized";

// The user's own status page, or a program of the user's: a loopback peer of this
// user whose "Origin" is absent or this listener's own.
bool IsOwnPage(const http::Request& req) {
  if (!IsLocalSameUserPeer(req)) return false;
  const std::string origin = req.headers.Get("Origin");
  return origin.empty() || IsOwnOrigin(req, origin);
}

// The step that answers a refused request once its (small) body is read.
http::Next Refuse(const api::Route& route, int status, std::string_view message) {
  // The message is copied into the closure because this step runs later, after the body is read.
  // The smaller limit wins: a route that accepts 24 MiB still reads no more than kSmallBodyLimit
  // for a refused caller.
  return http::Next{[status, message = std::string(message)](http::Request&, http::Response& res) {
                      WriteError(res, status, message);
                    },
                    http::Exec::kInline, std::min(route.body_limit, http::kSmallBodyLimit)};
}

}  // namespace

void RouteTable::Add(api::Route route) {
  // The router and routes_ must grow together, one entry each per call, because Route uses the
  // router's index as a position in routes_. The move into routes_ comes last, since the lines
  // before it still read the route.
  router_.Handle(route.method, route.pattern, route.fn, route.exec, route.body_limit);
  if (route.any_origin) any_origin_paths_.push_back(route.pattern);
  routes_.push_back(std::move(route));
}

http::Next RouteTable::Route(http::Request& req, http::Response& res) const {
  std::size_t index = 0;
  http::Next next = router_.Route(req, res, &index);
  // An empty step means the router has already written the answer to res; no route matched, so
  // index must not be used.
  if (!next) return next;
  const api::Route& route = routes_[index];
  switch (route.access) {
    case Access::kPublic:
      break;
    case Access::kToken:
      if (!authorized_(req)) return Refuse(route, 401, kUnauthorized);
      break;
    case Access::kTokenOrLoopback:
      // Either condition is enough, and a local peer passes without the token check being called.
      if (!IsLocalSameUserPeer(req) && !authorized_(req)) {
        return Refuse(route, 401, kUnauthorized);
      }
      break;
    case Access::kLoopbackOnly:
      if (!IsLocalSameUserPeer(req)) return Refuse(route, 403, route.refusal);
      break;
    case Access::kLocalProgram:
      if (!IsLocalSameUserPeer(req) || !req.headers.Get("Origin").empty()) {
        return Refuse(route, 403, route.refusal);
      }
      break;
    case Access::kTokenAndLoopback:
      // The token is tested first, so a caller without a valid one gets 401 wherever it is, and
      // 403 is left for a valid token used from elsewhere.
      if (!authorized_(req)) return Refuse(route, 401, kUnauthorized);
      if (!IsLocalSameUserPeer(req)) return Refuse(route, 403, route.refusal);
      break;
    case Access::kTokenOrOwnPage:
      // A caller that presents a token is judged by it: a stale one is told so.
      if (req.headers.Get("Authorization").empty() ? !IsOwnPage(req) : !authorized_(req)) {
        return Refuse(route, 401, kUnauthorized);
      }
      break;
  }
  return next;
}

bool RouteTable::AnyOrigin(std::string_view path) const {
  // Compares literal text, not patterns: an entry "/v1/jobs/{id}" would not match the path
  // "/v1/jobs/7".
  return std::find(any_origin_paths_.begin(), any_origin_paths_.end(), path) !=
         any_origin_paths_.end();
}

std::string_view AccessName(Access access) {
  switch (access) {
    case Access::kPublic:
      return "public";
    case Access::kToken:
      return "token";
    case Access::kTokenOrLoopback:
      return "token or loopback";
    case Access::kLoopbackOnly:
      return "loopback only";
    case Access::kLocalProgram:
      return "local program";
    case Access::kTokenAndLoopback:
      return "token and loopback";
    case Access::kTokenOrOwnPage:
      return "token or own page";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new one is not handled.
  return "";
}

}  // namespace plovex::agent::api
