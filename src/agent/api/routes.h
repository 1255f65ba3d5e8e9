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
// - kOwnPage: the user's own page or a program of the user's (IsOwnPage: a loopback
//   peer whose "Origin" is absent or exactly this listener's own), whatever it sends as
//   a token; otherwise 403 with the route's `refusal` text. For what changes this
//   computer's trust (LAN sharing, the pairings): no page of another origin, on this
//   computer neither, and no token holder;
// - kLocalProgram: a loopback peer that sends no "Origin" (a program of the user's,
//   never a web page), otherwise 403 with `refusal`;
// - kTokenAndLoopback: a valid token (otherwise 401 as above) from a loopback peer
//   (otherwise 403 with `refusal`);
// - kTokenOrOwnPage: a valid token, or, without an "Authorization" header, a loopback
//   peer whose "Origin" is absent or exactly this listener's own origin (IsOwnPage:
//   the status page the agent serves, or a program of the user's); otherwise 401 as
//   above. A page of any other origin, on this computer too, needs a token: it is a
//   web app like any other; and a caller that sends a token that is not valid (a
//   revoked one) is refused, so that it learns to pair again.
//
// Who calls (Caller) is decided here too, once, with the access: the token's caller
// where a valid token admits the request (the fixed token and the development switch:
// the owner of the computer; a pairing's token: that app); the owner of the computer
// where the own page or a local program is admitted without a token; on kPublic and
// kTokenOrLoopback routes, any other caller is an app without a name (it owns
// nothing). A route whose handler needs it sets `caller_fn` instead of `fn`.
// A refused request is answered after its body is read as far as the smaller of the
// route's limit and http::kSmallBodyLimit, so that a stranger never makes the agent
// hold megabytes and the connection goes on as it does for any small refused body.
//
// Thread safety: filled before serving; afterwards only read, by any number of
// threads at once.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"
#include "http/handler.h"
#include "http/message.h"
#include "http/router.h"

namespace plovex::agent::api {

enum class Access {
  kPublic,
  kToken,
  kTokenOrLoopback,
  kOwnPage,
  kLocalProgram,
  kTokenAndLoopback,
  kTokenOrOwnPage,
};

// A handler that is told who calls.
using CallerFn = std::function<void(const Caller&, http::Request&, http::Response&)>;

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
  // The handler: `fn`, or `caller_fn` for one that is told who calls (set one).
  http::Router::Fn fn = nullptr;
  CallerFn caller_fn = nullptr;
};

class RouteTable {
 public:
  // The token check: who the request's token says the caller is (the development
  // switch: the owner of the computer, for every caller), nullopt when it admits
  // nobody (config::Authenticate).
  using AuthenticateFn = std::function<std::optional<Caller>(const http::Request&)>;

  explicit RouteTable(AuthenticateFn authenticate) : authenticate_(std::move(authenticate)) {}

  void Add(api::Route route);
  http::Next Route(http::Request& req, http::Response& res) const;

  // True when a route whose pattern is exactly `path` declares any_origin (for any
  // method: a preflight names no route).
  bool AnyOrigin(std::string_view path) const;

  // The routes in registration order.
  const std::vector<api::Route>& routes() const { return routes_; }

 private:
  AuthenticateFn authenticate_;
  std::vector<api::Route> routes_;
  std::vector<std::string> any_origin_paths_;
  http::Router router_;
};

// The name of an access kind, as the route table is documented: "public", "token",
// "token or loopback", "own page", "local program", "token and loopback",
// "token or own page".
std::string_view AccessName(Access access);

}  // namespace plovex::agent::api
