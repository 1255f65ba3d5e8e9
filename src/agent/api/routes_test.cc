#include "agent/api/routes.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace plovex::agent::api {
namespace {

constexpr char kToken[] = "secret";

// Who the route's handler was told calls: "owner", "app <id>", or "nobody" (an app
// without a name).
std::string Describe(const Caller& caller) {
  if (caller.computer_owner) return "owner";
  return caller.client_id.empty() ? "nobody" : "app " + caller.client_id;
}

// Who calls: a LAN device, this computer's own user, or another account of it.
enum Peer { kLan, kOwnUser, kOtherUser };

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest()
      : routes_([](const http::Request& req) -> std::optional<Caller> {
          if (req.headers.Get("Authorization") != std::string("Bearer ") + kToken) {
            return std::nullopt;
          }
          return Caller::App("shop");
        }) {
    for (Access access :
         {Access::kPublic, Access::kToken, Access::kTokenOrLoopback, Access::kOwnPage,
          Access::kLocalProgram, Access::kTokenAndLoopback, Access::kTokenOrOwnPage}) {
      routes_.Add({.method = "POST",
                   .pattern = "/" + std::string(AccessName(access)),
                   .access = access,
                   .body_limit = 1 << 20,
                   .refusal = "only here",
                   .caller_fn = [](const Caller& caller, http::Request&, http::Response& res) {
                     res.SetText(200, Describe(caller));
                   }});
    }
  }

  // Routes a request; `limit` receives the body limit of the step (0: answered).
  http::Response Do(Access access, bool token, Peer peer, bool origin = false,
                    size_t* limit = nullptr) {
    // Port 3000 is not the listener's port, so `origin` stands for a page on this computer that is
    // not the agent's own.
    return DoFrom(access, token, peer, origin ? "http://localhost:3000" : "", limit);
  }

  // The same with this "Origin" value (empty: none), on a listener on port 9419.
  http::Response DoFrom(Access access, bool token, Peer peer, const std::string& origin,
                        size_t* limit = nullptr, bool tls = false,
                        const std::string& authorization = "") {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/" + std::string(AccessName(access));
    if (token) req.headers.Set("Authorization", std::string("Bearer ") + kToken);
    // Goes in as given, with no "Bearer " added. The rows that use it leave `token` false.
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    if (!origin.empty()) req.headers.Set("Origin", origin);
    req.local_port = 9419;
    req.tls = tls;
    // Both local peers share the loopback address, so only `peer_user` below tells them apart.
    req.remote_addr = peer == kLan ? "192.0.2.7:5000" : "127.0.0.1:5000";
    req.peer_user = peer == kOtherUser ? http::PeerUser::kOther
                    : peer == kOwnUser ? http::PeerUser::kSame
                                       : http::PeerUser::kUnknown;
    http::Response res;
    http::Next next = routes_.Route(req, res);
    // An empty step means Route has already filled `res`; otherwise the limit is what a server may
    // read of the body before it runs the step.
    if (limit) *limit = next ? next.body_limit : 0;
    if (next) next.fn(req, res);
    return res;
  }

  RouteTable routes_;
};

TEST_F(RouteTableTest, EachAccessAdmitsExactlyItsCallers) {
  struct Case {
    Access access;
    bool token;
    Peer peer;
    bool origin;
    int status;
    std::string said;  // 200: who the handler was told calls; otherwise the message
  } cases[] = {
      {Access::kPublic, false, kLan, false, 200, "nobody"},
      {Access::kPublic, false, kOwnUser, false, 200, "owner"},
      {Access::kPublic, false, kOwnUser, true, 200, "nobody"},
      {Access::kToken, true, kLan, false, 200, "app shop"},
      {Access::kToken, true, kOwnUser, false, 200, "app shop"},
      {Access::kToken, false, kOwnUser, false, 401, "unauthorized"},
      {Access::kTokenOrLoopback, true, kLan, false, 200, "app shop"},
      {Access::kTokenOrLoopback, false, kOwnUser, false, 200, "owner"},
      {Access::kTokenOrLoopback, false, kOwnUser, true, 200, "nobody"},
      {Access::kTokenOrLoopback, false, kLan, false, 401, "unauthorized"},
      {Access::kTokenOrLoopback, false, kOtherUser, false, 401, "unauthorized"},
      {Access::kOwnPage, false, kOwnUser, false, 200, "owner"},
      {Access::kOwnPage, true, kOwnUser, false, 200, "owner"},
      {Access::kOwnPage, false, kOwnUser, true, 403, "only here"},  // a page on another port
      {Access::kOwnPage, true, kOwnUser, true, 403, "only here"},   // a token changes nothing
      {Access::kOwnPage, true, kLan, false, 403, "only here"},
      {Access::kOwnPage, true, kOtherUser, false, 403, "only here"},
      {Access::kLocalProgram, false, kOwnUser, false, 200, "owner"},
      {Access::kLocalProgram, true, kOwnUser, true, 403, "only here"},
      {Access::kLocalProgram, true, kOtherUser, false, 403, "only here"},
      {Access::kLocalProgram, true, kLan, false, 403, "only here"},
      {Access::kTokenAndLoopback, true, kOwnUser, false, 200, "app shop"},
      {Access::kTokenAndLoopback, true, kLan, false, 403, "only here"},
      {Access::kTokenAndLoopback, true, kOtherUser, false, 403, "only here"},
      {Access::kTokenAndLoopback, false, kOwnUser, false, 401, "unauthorized"},
      {Access::kTokenAndLoopback, false, kLan, false, 401, "unauthorized"},
  };
  const char* peer_names[] = {" lan", " own user", " other user"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(AccessName(c.access)) + (c.token ? " token" : "") +
                 peer_names[c.peer] + (c.origin ? " origin" : ""));
    size_t limit = 0;
    http::Response res = Do(c.access, c.token, c.peer, c.origin, &limit);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.said + "\n");
      EXPECT_EQ(limit, size_t{1} << 20);
    } else {
      EXPECT_EQ(json::Value::parse(res.body)["message"], c.said);
      // A refused caller's body is read no further than a small record.
      EXPECT_EQ(limit, http::kSmallBodyLimit);
    }
  }
}

// The user's own status page uses the job routes without a token; every other caller
// needs one, and is told so with 401 as on a token route (a web app's expired token
// reads the same here as anywhere, on this computer too).
// What changes this computer's trust: the own page of this listener or a local program,
// never another origin's page, "null", or a token.
TEST_F(RouteTableTest, OwnPageIsThisListenersPageOrALocalProgram) {
  EXPECT_EQ(DoFrom(Access::kOwnPage, false, kOwnUser, "http://127.0.0.1:9419").body, "owner\n");
  EXPECT_EQ(DoFrom(Access::kOwnPage, false, kOwnUser, "http://localhost:9419").body, "owner\n");
  for (const char* origin : {"http://127.0.0.1:9418", "null", "http://localhost:5173"}) {
    EXPECT_EQ(DoFrom(Access::kOwnPage, true, kOwnUser, origin).status, 403) << origin;
  }
}

TEST_F(RouteTableTest, TokenOrOwnPageAdmitsTheOwnPageOfThisListener) {
  struct Case {
    bool token;
    Peer peer;
    std::string origin;
    int status;
    bool tls = false;
    std::string authorization = {};  // sent instead of the valid token when set
  } cases[] = {
      {false, kOwnUser, "", 200},
      {false, kOwnUser, "http://127.0.0.1:9419", 200},
      {false, kOwnUser, "http://localhost:9419", 200},
      {false, kOwnUser, "http://[::1]:9419", 200},
      {false, kOwnUser, "https://127.0.0.1:9419", 200, true},
      {true, kOwnUser, "", 200},
      {true, kOwnUser, "http://127.0.0.1:9419", 200},
      {false, kOwnUser, "http://localhost:3000", 401},
      {false, kOwnUser, "https://shop.example", 401},
      {false, kOwnUser, "http://127.0.0.1:9418", 401},
      {false, kOwnUser, "https://127.0.0.1:9419", 401},
      {false, kOwnUser, "http://127.0.0.1:9419/", 401},
      {false, kOwnUser, "http://LOCALHOST:9419", 401},
      {false, kOwnUser, "http://127.0.0.1:94190", 401},
      {false, kOwnUser, "http://127.0.0.1", 401},
      {false, kOwnUser, "null", 401},
      {true, kOwnUser, "https://shop.example", 200},
      {false, kOwnUser, "", 401, false, "Bearer revoked"},
      {false, kOwnUser, "http://127.0.0.1:9419", 401, false, "Bearer revoked"},
      {false, kLan, "", 401},
      {false, kLan, "http://127.0.0.1:9419", 401},
      {true, kLan, "", 200},
      {false, kOtherUser, "", 401},
      {false, kOtherUser, "http://127.0.0.1:9419", 401},
  };
  const char* peer_names[] = {"lan", "own user", "other user"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(peer_names[c.peer]) + (c.token ? " token" : "") + " origin " +
                 c.origin + (c.tls ? " tls" : ""));
    http::Response res =
        DoFrom(Access::kTokenOrOwnPage, c.token, c.peer, c.origin, nullptr, c.tls, c.authorization);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(json::Value::parse(res.body)["message"], "unauthorized");
    } else {
      // The own page is the owner of the computer; a token holder is its app, on this
      // computer too.
      EXPECT_EQ(res.body, std::string(c.token ? "app shop" : "owner") + "\n");
    }
  }
}

TEST(RouteTable, AnyOriginIsThePropertyOfExactlyTheDeclaredPaths) {
  RouteTable routes([](const http::Request&) { return std::optional<Caller>(); });
  auto ran = [](http::Request&, http::Response& res) { res.SetText(200, "ran"); };
  routes.Add({.method = "POST",
              .pattern = "/v1/pair",
              .access = Access::kPublic,
              .any_origin = true,
              .fn = ran});
  routes.Add({.method = "DELETE", .pattern = "/v1/pair", .fn = ran});
  routes.Add({.method = "GET", .pattern = "/v1/jobs/{id}", .fn = ran});
  EXPECT_TRUE(routes.AnyOrigin("/v1/pair"));
  EXPECT_FALSE(routes.AnyOrigin("/v1/pair/"));
  EXPECT_FALSE(routes.AnyOrigin("/v1/jobs/{id}"));
  EXPECT_FALSE(routes.AnyOrigin("/v1/jobs/x"));
}

// The caller is on the LAN and has no token, so a 401 here would mean that access was checked
// before the path and method were.
TEST_F(RouteTableTest, UnknownPathsAndMethodsAreAnsweredBeforeAccess) {
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/token";
  req.remote_addr = "192.0.2.7:5000";
  http::Response res;
  EXPECT_FALSE(routes_.Route(req, res));
  EXPECT_EQ(res.status, 405);
  req.path = req.target = "/nothing";
  // A fresh response, so the 404 cannot be mixed up with what the first call wrote.
  http::Response missing;
  EXPECT_FALSE(routes_.Route(req, missing));
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace plovex::agent::api
