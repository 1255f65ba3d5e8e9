// Every endpoint that decodes a request record answers a body that is not a JSON
// object of the record's shape with its own decode-failure answer.

#include <gtest/gtest.h>

#include "agent/server.h"
#include "common/json.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::agent {
namespace {

constexpr char kToken[] = "test-token";

struct Endpoint {
  const char* method;
  const char* path;
  int status;  // the decode-failure answer
  const char* message;
  std::vector<std::string> wrong_types;  // objects whose values have the wrong JSON types
};

// A server with its stores in `dir` and the fixed token.
std::unique_ptr<Server> NewServer(const testing::TempDir& dir) {
  Config config;
  config.address = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  config.token = kToken;
  config.config_path = dir.Sub("config.json");
  config.job_store_path = dir.Sub("jobs.json");
  return Server::New(config);
}

TEST(BodyDecoding, EveryRecordDecoderRefusesWhatIsNotItsRecord) {
  testing::TempDir dir;
  auto server = NewServer(dir);
  auto handler = server->Handler();

  const std::vector<std::string> not_objects = {"[1,2]", "[]",   "5", "-1.5", "\"text\"",
                                                "null",  "true", "",  "{",    "  "};
  const std::vector<Endpoint> endpoints = {
      {"POST",
       "/v1/pair",
       400,
       "invalid JSON",
       {R"({"pairingCode":123456})", R"({"pairingCode":"1","clientId":[]})", R"({"origin":{}})"}},
      {"POST",
       "/v1/jobs",
       400,
       "invalid JSON",
       {R"({"id":5,"clientId":"c"})", R"({"id":"a","clientId":"c","copies":"2"})",
        R"({"id":"a","clientId":"c","payloadBase64":[]})"}},
  };
  for (const Endpoint& e : endpoints) {
    std::vector<std::string> bodies = not_objects;
    bodies.insert(bodies.end(), e.wrong_types.begin(), e.wrong_types.end());
    for (const std::string& body : bodies) {
      http::Request req;
      req.method = e.method;
      req.target = req.path = e.path;
      req.headers.Set("Host", "127.0.0.1");
      req.headers.Set("Authorization", std::string("Bearer ") + kToken);
      req.body = body;
      req.remote_addr = "127.0.0.1:50000";
      http::Response res = http::ServeNow(handler, req);
      EXPECT_EQ(res.status, e.status) << e.path << " " << body;
      Result<json::Value> answer = json::DecodeObject(res.body);
      ASSERT_TRUE(answer.ok()) << e.path << " " << body << ": " << res.body;
      EXPECT_EQ((*answer)["message"], e.message) << e.path << " " << body;
    }
  }
}

// Each route's body limit, with each route's order of checks: small records take at
// most 64 KiB, jobs 24 MiB (for a caller with a token); an unauthorized job is still
// answered 401 first.
TEST(BodyDecoding, RouteBodyLimitsKeepEachRoutesAnswers) {
  testing::TempDir dir;
  auto server = NewServer(dir);
  auto handler = server->Handler();
  constexpr size_t kSmall = http::kSmallBodyLimit;
  constexpr size_t kJobs = 25'165'824;
  struct Case {
    const char* path;
    size_t size;
    bool token;
    int status;
    const char* message;
    bool closes;
  } cases[] = {
      {"/v1/pair", kSmall + 1, false, 400, "invalid JSON", true},
      {"/v1/pair", kSmall, false, 400, "invalid JSON", false},  // "[" x 64 KiB: too deep
      {"/v1/settings", kSmall + 1, false, 400, "invalid JSON", true},
      {"/v1/jobs", kJobs + 1, false, 401, "unauthorized", true},
      // Without a token a job body is not read past a small record's size.
      {"/v1/jobs", kSmall + 1, false, 401, "unauthorized", true},
      {"/v1/jobs", kJobs + 1, true, 400, "invalid JSON", true},
      {"/v1/jobs", kSmall + 1, true, 400, "invalid JSON", false},  // read: only too deep
  };
  for (const Case& c : cases) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = c.path;
    req.headers.Set("Host", "127.0.0.1");
    if (c.token) req.headers.Set("Authorization", std::string("Bearer ") + kToken);
    req.body.assign(c.size, '[');
    req.remote_addr = "127.0.0.1:50000";
    http::Response res = http::ServeNow(handler, req);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.size;
    Result<json::Value> answer = json::DecodeObject(res.body);
    ASSERT_TRUE(answer.ok()) << c.path << ": " << res.body;
    EXPECT_EQ((*answer)["message"], c.message) << c.path << " " << c.size;
    EXPECT_EQ(res.close, c.closes) << c.path << " " << c.size;
  }
}

}  // namespace
}  // namespace plovex::agent
