// GET /v1/events on an in-process Server listening on loopback: job events from
// submission to completion, reconnection, the stream bound, CORS, and a stop with
// every stream open.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "agent/server.h"
#include "common/base64.h"
#include "common/json.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::agent {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;

constexpr char kToken[] = "events-token";
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

class EventsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.address = "127.0.0.1:" + std::to_string(testing::UnusedPort());
    config.token = kToken;
    config.allowed_origins = {"http://localhost:5173"};  // as the default list has it
    config.config_path = dir_.Sub("config.json");
    config.job_store_path = dir_.Sub("jobs.json");
    server_ = Server::New(config);
    ASSERT_TRUE(server_->Listen().ok());
    port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (serve_.valid()) {
      server_->Shutdown().IgnoreError();
      serve_.wait();
    }
    server_.reset();
  }

  // A reader of GET /v1/events; `status` gets the answer's status.
  std::unique_ptr<HttpConnection> Open(const std::string& headers = kAuth,
                                       testing::HttpReply* reply = nullptr) {
    auto conn = std::make_unique<HttpConnection>("127.0.0.1", port_);
    conn->Send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    auto head = conn->Read();
    if (reply && head) *reply = *head;
    if (!head || head->status != 200) return nullptr;
    EXPECT_EQ(head->Header("content-type"), "text/event-stream");
    return conn;
  }

  int Submit(const std::string& id, const std::string& address) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["clientId"] = "events";
    v["destination"] = "tcp";
    v["address"] = address;
    v["contentType"] = "escpos";
    v["payloadBase64"] = EncodeBase64("hello");
    v["copies"] = 1;
    auto reply = testing::Request(port_, "POST", "/v1/jobs",
                                  kAuth + "Content-Type: application/json\r\n", v.dump());
    return reply ? reply->status : 0;
  }

  // The job events of `id` up to its "completed" (with their ids).
  static std::vector<testing::SseEvent> JobEvents(HttpConnection& conn, const std::string& id) {
    std::vector<testing::SseEvent> out;
    while (true) {
      auto event = conn.ReadEvent();
      if (!event) return out;
      if (event->event != "job") continue;
      json::Value data = json::Value::parse(event->data);
      if (data["id"] != id) continue;
      out.push_back(*event);
      if (data["state"] == "completed") return out;
    }
  }
  static std::string State(const testing::SseEvent& event) {
    return json::Value::parse(event.data)["state"];
  }

  testing::ScopedEnv cups_{"CUPS_SERVER", "/nonexistent/cups.sock"};
  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<Status> serve_;
};

TEST_F(EventsApi, JobEventsFollowAJobAndAReconnectGetsWhatItMissed) {
  testing::TcpSink sink;
  auto conn = Open();
  ASSERT_TRUE(conn);
  ASSERT_EQ(Submit("job-1", sink.address()), 202);
  std::vector<testing::SseEvent> events = JobEvents(*conn, "job-1");
  std::vector<std::string> states;
  for (const auto& e : events) states.push_back(State(e));
  ASSERT_EQ(states, (std::vector<std::string>{"queued", "processing", "completed"}));
  // The data is the job's entry of GET /v1/jobs.
  auto listing = testing::Request(port_, "GET", "/v1/jobs", kAuth);
  ASSERT_TRUE(listing);
  EXPECT_EQ(json::Value::parse(events.back().data), json::Value::parse(listing->body)["jobs"][0]);
  const std::string run = server_->events().run();
  EXPECT_EQ(events[0].id.rfind(run + "-", 0), 0u) << events[0].id;

  // Back after "queued": the two events after it again, with their ids.
  conn.reset();
  auto again = Open(kAuth + "Last-Event-ID: " + events[0].id + "\r\n");
  ASSERT_TRUE(again);
  std::vector<testing::SseEvent> missed = JobEvents(*again, "job-1");
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_EQ(missed[0].id, events[1].id);
  EXPECT_EQ(missed[1].id, events[2].id);

  // An id of another run (the agent restarted): one reset, then live events.
  auto other = Open(kAuth + "Last-Event-ID: 0123456789abcdef-3\r\n");
  ASSERT_TRUE(other);
  auto reset = other->ReadEvent();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->event, "reset");
  EXPECT_EQ(reset->id.rfind(run + "-", 0), 0u);
  ASSERT_EQ(Submit("job-2", sink.address()), 202);
  EXPECT_EQ(JobEvents(*other, "job-2").size(), 3u);
}

TEST_F(EventsApi, AccessAndCorsAreThoseOfTheJobListing) {
  testing::HttpReply reply;
  // Without a token: this user's own programs and the agent's own page, and no page of
  // another origin.
  EXPECT_TRUE(Open("", &reply));
  EXPECT_TRUE(Open("Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n", &reply));
  EXPECT_FALSE(Open("Origin: http://localhost:5173\r\n", &reply));
  EXPECT_EQ(reply.status, 401);
  auto preflight = testing::Request(
      port_, "OPTIONS", "/v1/events",
      "Origin: http://localhost:5173\r\nAccess-Control-Request-Headers: last-event-id\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_NE(preflight->Header("access-control-allow-headers").find("Last-Event-ID"),
            std::string::npos);
  EXPECT_TRUE(Open(kAuth + "Origin: http://localhost:5173\r\n", &reply));
  EXPECT_EQ(reply.Header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_FALSE(Open(kAuth + "Origin: https://stranger.example\r\n", &reply));
  EXPECT_EQ(reply.status, 403);
}

TEST_F(EventsApi, SixtyFourStreamsAtMostAndAStopEndsThemAll) {
  std::vector<std::unique_ptr<HttpConnection>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(Open());
    ASSERT_TRUE(streams.back()) << i;
  }
  testing::HttpReply reply;
  EXPECT_FALSE(Open(kAuth, &reply));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(json::Value::parse(reply.body)["message"], "too many event streams");

  // The stop is as clean with 64 streams open as without: every reader gets
  // "shutdown" (one event, one id) and Shutdown does not run into its deadline.
  EXPECT_TRUE(server_->Shutdown().ok());
  EXPECT_TRUE(serve_.get().Is(Code::kServerClosed));
  std::string id;
  for (auto& conn : streams) {
    std::optional<testing::SseEvent> event;
    do {
      event = conn->ReadEvent();
    } while (event && event->event != "shutdown");
    ASSERT_TRUE(event);
    if (id.empty()) id = event->id;
    EXPECT_EQ(event->id, id);
    EXPECT_TRUE(conn->WaitClosed(5s));
  }
}

}  // namespace
}  // namespace plovex::agent
