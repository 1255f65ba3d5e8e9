/*
 * Checks the router without a server: a fixture registers a small route table, builds requests by
 * hand and calls whatever handler Route returns. Handlers answer with their own name and the path
 * values they received, so comparing the body shows which route won and how its wildcard was
 * decoded. Answers the router writes itself (404, 405, 400, 301) are read from the same Response.
 * The last test uses its own router and looks only at the Exec of the result.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace plovex::http {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inner lambda copies the name, because the parameter is gone once this outer call
    // returns. For "/v1/jobs/abc" the body becomes "get id=abc".
    auto named = [](std::string name) {
      return [name](Request& req, Response& res) {
        res.status = 200;
        res.body = name;
        for (const auto& [k, v] : req.path_values) res.body += " " + k + "=" + v;
      };
    };
    router_.Handle("GET", "/", named("root"), Exec::kInline);
    router_.Handle("GET", "/v1/jobs", named("list"));
    router_.Handle("POST", "/v1/jobs", named("create"));
    router_.Handle("GET", "/v1/jobs/{id}", named("get"));
    router_.Handle("POST", "/v1/jobs/{id}/cancel", named("cancel"));
    // Registered after "/v1/jobs/{id}", which also matches this path, so the literal cannot win
    // merely by coming first.
    router_.Handle("GET", "/v1/jobs/special", named("special"));
    router_.Handle("DELETE", "/v1/pair", named("unpair"));
    router_.Handle("POST", "/v1/pair", named("pair"));
  }

  // Splits the target at its first '?' as the server does. The handler runs on the calling thread
  // whatever its Exec, and nothing drops a HEAD body here, so HEAD cases expect the GET text.
  Response Serve(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    Response res;
    // An empty Next means the router has already filled in the response, which is returned as it
    // stands.
    if (Next next = router_.Route(req, res)) next.fn(req, res);
    return res;
  }

  Router router_;
};

TEST_F(RouterTest, Routes) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"HEAD", "/", 200, "root"},
      {"GET", "/v1/jobs", 200, "list"},
      {"HEAD", "/v1/jobs", 200, "list"},
      {"POST", "/v1/jobs", 200, "create"},
      {"GET", "/v1/jobs/abc", 200, "get id=abc"},
      {"GET", "/v1/jobs/a%2Fb%20c", 200, "get id=a/b c"},
      {"GET", "/v1/jobs/special", 200, "special"},  // literal beats wildcard
      {"POST", "/v1/jobs/j1/cancel", 200, "cancel id=j1"},
      {"GET", "/v1/jobs/", 404, "404 page not found\n"},  // trailing slash is another path
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/v1/jobs/a/b", 404, "404 page not found\n"},
      {"PUT", "/", 405, "Method Not Allowed\n"},
      {"GET", "/v1/jobs/%zz", 400, "400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, MethodNotAllowedListsMethods) {
  struct Case {
    std::string method, path, allow;
  } cases[] = {
      {"DELETE", "/v1/jobs", "GET, HEAD, POST"},
      {"GET", "/v1/pair", "DELETE, POST"},
      {"POST", "/v1/jobs/x", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    Response res = Serve(c.method, c.path);
    EXPECT_EQ(res.status, 405) << c.path;
    EXPECT_EQ(res.headers.Get("Allow"), c.allow) << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, RedirectsToCleanPath) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//v1/jobs", "/v1/jobs"},     {"/v1//jobs?limit=2", "/v1/jobs?limit=2"},
      {"/v1/./jobs", "/v1/jobs"},    {"/v1/x/../jobs", "/v1/jobs"},
      {"/v1/jobs/x/..", "/v1/jobs"}, {"/a//", "/a/"},
  };
  // "/a/" matches no route, yet "/a//" still expects 301 rather than 404.
  for (const auto& c : cases) {
    Response res = Serve("POST", c.target);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.target;
  }
}

TEST(RouterExec, FollowsTheRouteFlag) {
  Router router;
  auto fn = [](Request&, Response&) {};
  router.Handle("GET", "/fast", fn, Exec::kInline);
  router.Handle("GET", "/slow/{id}", fn, Exec::kWorker);
  // True only for a returned handler marked kWorker; an inline handler and an empty Next both give
  // false.
  auto blocking = [&](std::string method, std::string path) {
    Request req;
    req.method = method;
    req.path = path;
    Response res;
    Next next = router.Route(req, res);
    return next && next.exec == Exec::kWorker;
  };
  EXPECT_FALSE(blocking("GET", "/fast"));
  EXPECT_FALSE(blocking("HEAD", "/fast"));
  EXPECT_TRUE(blocking("GET", "/slow/1"));
  EXPECT_TRUE(blocking("HEAD", "/slow/1"));
  EXPECT_FALSE(blocking("POST", "/slow/1"));  // 405 is answered inline
  EXPECT_FALSE(blocking("GET", "/missing"));
}

}  // namespace
}  // namespace plovex::http
