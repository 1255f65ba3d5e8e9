#include "agent/api/routes.h"

#include <algorithm>

#include "agent/net_util.h"
#include "agent/respond.h"

namespace plovex::agent::api {
namespace {

constexpr std::string_view kUnauthorized = "unauthorized";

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
  // A caller_fn route's step is made per request, with its caller (Route); the
  // router's own step is never run for it.
  http::Router::Fn fn = route.fn;
  if (!fn) fn = [](http::Request&, http::Response& res) { WriteError(res, 500, "no handler"); };
  router_.Handle(route.method, route.pattern, std::move(fn), route.exec, route.body_limit);
  if (route.any_origin) any_origin_paths_.push_back(route.pattern);
  routes_.push_back(std::move(route));
}

http::Next RouteTable::Route(http::Request& req, http::Response& res) const {
  std::size_t index = 0;
  http::Next next = router_.Route(req, res, &index);
  if (!next) return next;
  const api::Route& route = routes_[index];
  const bool has_authorization = !req.headers.Get("Authorization").empty();
  // The own page and local programs: admitted without a token, as the owner of the
  // computer.
  auto own_page = [&] { return !has_authorization && IsOwnPage(req); };
  std::optional<Caller> caller;
  switch (route.access) {
    case Access::kPublic:
      if (route.caller_fn) caller = own_page() ? Caller::ComputerOwner() : Caller();
      break;
    case Access::kToken:
      caller = authenticate_(req);
      if (!caller) return Refuse(route, 401, kUnauthorized);
      break;
    case Access::kTokenOrLoopback:
      caller = authenticate_(req);
      if (!caller) {
        if (!IsLocalSameUserPeer(req)) return Refuse(route, 401, kUnauthorized);
        caller = own_page() ? Caller::ComputerOwner() : Caller();
      }
      break;
    case Access::kOwnPage:
      if (!IsOwnPage(req)) return Refuse(route, 403, route.refusal);
      caller = Caller::ComputerOwner();
      break;
    case Access::kLocalProgram:
      if (!IsLocalSameUserPeer(req) || !req.headers.Get("Origin").empty()) {
        return Refuse(route, 403, route.refusal);
      }
      caller = Caller::ComputerOwner();
      break;
    case Access::kTokenAndLoopback:
      caller = authenticate_(req);
      if (!caller) return Refuse(route, 401, kUnauthorized);
      if (!IsLocalSameUserPeer(req)) return Refuse(route, 403, route.refusal);
      break;
    case Access::kTokenOrOwnPage:
      // A caller that presents a token is judged by it: a stale one is told so.
      if (has_authorization) {
        caller = authenticate_(req);
      } else if (IsOwnPage(req)) {
        caller = Caller::ComputerOwner();
      }
      if (!caller) return Refuse(route, 401, kUnauthorized);
      break;
  }
  if (route.caller_fn) {
    next.fn = [&route, caller = std::move(*caller)](http::Request& req, http::Response& res) {
      route.caller_fn(caller, req, res);
    };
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
    case Access::kOwnPage:
      return "own page";
    case Access::kLocalProgram:
      return "local program";
    case Access::kTokenAndLoopback:
      return "token and loopback";
    case Access::kTokenOrOwnPage:
      return "token or own page";
  }
  return "";
}

}  // namespace plovex::agent::api
