#pragma once
// RouteTable: the agent's routes, each with what it declares about itself: who may
// call it (Access), where it runs (http::Exec: inline only for memory-only work) and
// the most body bytes it takes.
//
// Route (the request chain's last stage, on the I/O thread as soon as the header is
// read) routes the request (http::Router: 404/405/301 answered there) and then
// checks the route's access, once, before any byte of the body is read. "Loopback"
// below is a loopback peer of this agent's own user (IsLocalSameUserPeer): another
// account of the computer counts as a LAN peer.
// - kPublic: anyone the listener admits;
// - kToken: a valid token (`authorized`), otherwise 401 {"message": "unauthorized"};
// - kTokenOrLoopback: a valid token or a loopback peer, otherwise 401 as above;
// - kLoopbackOnly: a loopback peer, otherwise 403 with the route's `refusal` text;
// - kLocalProgram: a loopback peer that sends no "Origin" (a program of the user's,
//   never a web page), otherwise 403 with `refusal`;
// - kTokenAndLoopback: a valid token (otherwise 401 as above) from a loopback peer
//   (otherwise 403 with `refusal`);
// - kTokenOrOwnPage: a valid token, or, without an "Authorization" header, a loopback
//   peer whose "Origin" is absent or exactly this listener's own origin (IsOwnOrigin:
//   the status page the agent serves, or a program of the user's); otherwise 401 as
//   above. A page of any other origin, on this computer too, needs a token: it is a
//   web app like any other; and a caller that sends a token that is not valid (a
//   revoked one) is refused, so that it learns to pair again.
// A refused request is answered after its body is read as far as the smaller of the
// route's limit and http::kSmallBodyLimit, so that a stranger never makes the agent
// hold megabytes and the connection goes on as it does for any small refused body.
//
// Thread safety: filled before serving; afterwards only read, by any number of
// threads at once.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/message.h"
#include "http/router.h"

namespace plovex::agent::api {

enum class Access {
  kPublic,
  kToken,
  kTokenOrLoopback,
  kLoopbackOnly,
  kLocalProgram,
  kTokenAndLoopback,
  kTokenOrOwnPage,
};

struct Route {
  std::string method;
  std::string pattern;  // as http::Router takes it: "/v1/jobs/{id}"
  Access access = Access::kToken;
  http::Exec exec = http::Exec::kWorker;
  std::size_t body_limit = http::kSmallBodyLimit;
  // The 403 text for a caller refused for not being on this computer.
  std::string refusal = "forbidden";
  // A page of any web site may call the route's path (health, pairing): the request
  // chain's Origin check lets every origin through, for the preflight too. Only for
  // patterns without wildcards.
  bool any_origin = false;
  http::Router::Fn fn;
};

class RouteTable {
 public:
  // The token check: true when the request carries a valid token (or the
  // development switch allows every caller).
  using AuthorizedFn = std::function<bool(const http::Request&)>;

  explicit RouteTable(AuthorizedFn authorized) : authorized_(std::move(authorized)) {}

  void Add(api::Route route);
  http::Next Route(http::Request& req, http::Response& res) const;

  // True when a route whose pattern is exactly `path` declares any_origin (for any
  // method: a preflight names no route).
  bool AnyOrigin(std::string_view path) const;

  // The routes in registration order.
  const std::vector<api::Route>& routes() const { return routes_; }

 private:
  AuthorizedFn authorized_;
  std::vector<api::Route> routes_;
  std::vector<std::string> any_origin_paths_;
  http::Router router_;
};

// The name of an access kind, as the route table is documented: "public", "token",
// "token or loopback", "loopback only", "local program", "token and loopback",
// "token or own page".
std::string_view AccessName(Access access);

}  // namespace plovex::agent::api
