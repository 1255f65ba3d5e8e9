#include "events/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/server.h"
#include "testing/eventually.h"
#include "testing/http_client.h"

namespace plovex::events {
namespace {

using namespace std::chrono_literals;
using plovex::testing::Eventually;
using plovex::testing::HttpConnection;

// The hub behind GET /events of an HTTP server on 127.0.0.1, the way the agent serves
// it; the streams it opened are kept for the test to look at.
class HubServer {
 public:
  explicit HubServer(EventHubOptions options) : hub_(std::move(options)), server_(Handler()) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").ok());
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~HubServer() {
    server_.Shutdown(std::chrono::steady_clock::now() + 10s).IgnoreError();
    serve_.wait();
  }

  EventHub& hub() { return hub_; }
  std::shared_ptr<http::Stream> stream(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return i < streams_.size() ? streams_[i] : nullptr;
  }

  // A connection reading the stream opened with `last_event_id` (for `reader`, when
  // set); null when refused.
  std::unique_ptr<HttpConnection> Connect(const std::string& last_event_id = "",
                                          int* status = nullptr,
                                          std::optional<std::string> reader = std::nullopt) {
    auto conn = std::make_unique<HttpConnection>("127.0.0.1", server_.port());
    std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n";
    if (!last_event_id.empty()) req += "Last-Event-ID: " + last_event_id + "\r\n";
    if (reader) req += "X-Reader: " + *reader + "\r\n";
    conn->Send(req + "\r\n");
    auto head = conn->Read();
    if (status) *status = head ? head->status : 0;
    if (!head || head->status != 200) return nullptr;
    return conn;
  }

 private:
  http::Handler Handler() {
    return http::HandlerOf([this](http::Request& req, http::Response& res) {
      std::optional<std::string> reader;
      if (req.headers.Has("X-Reader")) reader = req.headers.Get("X-Reader");
      auto stream = hub_.Open(req.headers.Get("Last-Event-ID"), std::move(reader));
      if (!stream.ok()) return res.SetText(503, stream.status().message());
      res.headers.Set("Content-Type", "text/event-stream");
      res.stream = *stream;
      std::lock_guard<std::mutex> lock(mu_);
      streams_.push_back(*stream);
    });
  }

  EventHub hub_;  // outlives the server, as the agent's does
  http::HttpServer server_;
  std::future<Status> serve_;
  std::mutex mu_;
  std::vector<std::shared_ptr<http::Stream>> streams_;
};

json::Value Data(int n) {
  json::Value v = json::Value::object();
  v["n"] = n;
  return v;
}

// The numbers of the events `conn` gets up to the one numbered `last`.
std::vector<int> NumbersUntil(HttpConnection& conn, int last) {
  std::vector<int> out;
  while (auto event = conn.ReadEvent()) {
    if (event->event != "n") continue;
    out.push_back(json::Value::parse(event->data)["n"]);
    if (out.back() == last) break;
  }
  return out;
}

// Events of an owner go to that owner's streams and to those opened for everyone, live
// and replayed alike; an owner "" is nobody's but everyone's streams'.
TEST(EventHub, AStreamForAReaderGetsOnlyItsOwnAndPublicEvents) {
  EventHubOptions options;
  options.run = "r1";
  HubServer server(options);
  struct Case {
    std::optional<std::string> reader;
    std::vector<int> numbers;
  } cases[] = {
      {std::nullopt, {1, 2, 3, 4, 5}},
      {"a", {1, 2, 5}},
      {"b", {1, 3, 5}},
      {"", {1, 5}},
  };
  std::vector<std::unique_ptr<HttpConnection>> live;
  for (const Case& c : cases) {
    live.push_back(server.Connect("", nullptr, c.reader));
    ASSERT_TRUE(live.back());
  }
  ASSERT_TRUE(Eventually([&] { return server.hub().open_streams() == std::size(cases); }));
  server.hub().Publish("n", Data(1));
  server.hub().Publish("n", Data(2), "a");
  server.hub().Publish("n", Data(3), "b");
  server.hub().Publish("n", Data(4), "");
  server.hub().Publish("n", Data(5));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reader ? "reader \"" + *c.reader + "\"" : "everyone");
    EXPECT_EQ(NumbersUntil(*live[i], 5), c.numbers);
    auto replayed = server.Connect("r1-0", nullptr, c.reader);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(NumbersUntil(*replayed, 5), c.numbers);
  }
}

// A reader's pairing ends: its streams (all of them) get nothing more and close; the
// streams of other readers and of everyone go on.
TEST(EventHub, EndStreamsOfEndsOnlyThatReadersStreams) {
  HubServer server(EventHubOptions{});
  struct Case {
    std::optional<std::string> reader;
    std::vector<int> numbers;  // what it gets in all
    bool ends;
  } cases[] = {
      {"a", {1}, true},
      {"a", {1}, true},
      {"b", {3}, false},
      {"", {3}, false},
      {std::nullopt, {1, 2, 3}, false},
  };
  std::vector<std::unique_ptr<HttpConnection>> live;
  for (const Case& c : cases) {
    live.push_back(server.Connect("", nullptr, c.reader));
    ASSERT_TRUE(live.back());
  }
  ASSERT_TRUE(Eventually([&] { return server.hub().open_streams() == std::size(cases); }));
  server.hub().Publish("n", Data(1), "a");
  server.hub().EndStreamsOf("a");
  EXPECT_EQ(server.hub().open_streams(), std::size(cases) - 2);
  server.hub().Publish("n", Data(2), "a");
  server.hub().Publish("n", Data(3));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reader ? "reader \"" + *c.reader + "\"" : "everyone");
    if (!c.ends) {
      EXPECT_EQ(NumbersUntil(*live[i], 3), c.numbers);
      continue;
    }
    std::vector<int> numbers;
    while (auto event = live[i]->ReadEvent()) {
      if (event->event == "n") numbers.push_back(json::Value::parse(event->data)["n"]);
    }
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_TRUE(live[i]->WaitClosed(1s));
  }
}

TEST(EventHub, ReconnectGetsWhatItMissedOrAReset) {
  EventHubOptions options;
  options.run = "r1";
  options.history = 3;
  HubServer s(options);
  s.hub().Publish("job", Data(1));
  auto live = s.Connect();
  ASSERT_TRUE(live);
  s.hub().Publish("job", Data(2));
  auto event = live->ReadEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, "r1-2");
  EXPECT_EQ(event->event, "job");
  EXPECT_EQ(event->data, R"({"n":2})");
  for (int n = 3; n <= 5; ++n) s.hub().Publish("printer", Data(n));  // history: 3, 4, 5

  struct Case {
    std::string last_event_id;
    std::vector<std::string> first_ids;  // "reset": a reset event
  } cases[] = {
      {"r1-2", {"r1-3", "r1-4", "r1-5"}},  // the history follows it: replayed
      {"r1-4", {"r1-5"}},
      {"r1-1", {"reset"}},   // no longer followed
      {"r0-4", {"reset"}},   // another run
      {"r1-99", {"reset"}},  // not given yet
      {"garbage", {"reset"}},
  };
  for (const Case& c : cases) {
    auto conn = s.Connect(c.last_event_id);
    ASSERT_TRUE(conn) << c.last_event_id;
    for (const std::string& want : c.first_ids) {
      auto got = conn->ReadEvent();
      ASSERT_TRUE(got) << c.last_event_id;
      if (want == "reset") {
        EXPECT_EQ(got->event, "reset") << c.last_event_id;
        EXPECT_EQ(got->id, "r1-5") << c.last_event_id;  // reconnects from here next time
      } else {
        EXPECT_EQ(got->id, want) << c.last_event_id;
      }
    }
    EXPECT_EQ(s.hub().open_streams(), 2u) << "the live reader and this one";
    conn.reset();
    // A reader that leaves frees its slot at once.
    EXPECT_TRUE(Eventually([&] { return s.hub().open_streams() == 1; }));
  }
  // Live events follow what a stream got first.
  auto conn = s.Connect("r1-4");
  ASSERT_TRUE(conn);
  s.hub().Publish("job", Data(6));
  for (const std::string want : {"r1-5", "r1-6"}) {
    auto got = conn->ReadEvent();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, want);
  }
  auto got = live->ReadEvent();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "r1-3");
}

TEST(EventHub, StreamsAreBoundedInNumberAndAStalledReaderIsCut) {
  EventHubOptions options;
  options.max_streams = 2;
  options.stream_queue_bytes = 32 * 1024;
  options.history = 10;
  HubServer s(options);
  auto reader = s.Connect();
  auto stalled = s.Connect();  // reads nothing from here on
  ASSERT_TRUE(reader && stalled);
  int status = 0;
  EXPECT_FALSE(s.Connect("", &status));
  EXPECT_EQ(status, 503);

  std::shared_ptr<http::Stream> stalled_stream = s.stream(1);
  ASSERT_TRUE(stalled_stream);
  json::Value big = json::Value::object();
  big["text"] = std::string(4000, 'x');
  // The socket buffers take a few megabytes; then its queue fills up to its bound and
  // the stalled reader is cut, while the reader that reads goes on.
  int published = 0;
  while (!stalled_stream->ended()) {
    s.hub().Publish("job", big);
    ++published;
    EXPECT_LE(stalled_stream->queued_bytes(), options.stream_queue_bytes);
    auto event = reader->ReadEvent();
    ASSERT_TRUE(event) << published;
    ASSERT_EQ(event->event, "job");
    ASSERT_LT(published, 100000) << "never cut";
  }
  EXPECT_TRUE(stalled_stream->cut());
  EXPECT_TRUE(stalled->WaitClosed(10s));
  EXPECT_TRUE(Eventually([&] { return s.hub().open_streams() == 1; }));
  // Its slot is free again.
  EXPECT_TRUE(s.Connect());
}

// One device held every slot and the user's own page got 503. Each peer has a few
// slots, peers together leave some for this computer's own user.
TEST(EventHub, SlotsAreSharedFairly) {
  EventHubOptions options;
  options.max_streams = 12;
  options.reserved_for_local = 4;
  options.max_streams_per_peer = 2;
  EventHub hub(options);
  std::vector<std::shared_ptr<http::Stream>> open;
  auto opens = [&](const std::string& peer) {
    auto stream = hub.Open("", std::nullopt, peer);
    if (!stream.ok()) {
      EXPECT_EQ(stream.status().message(), kTooManyStreams);
      return false;
    }
    open.push_back(*stream);
    return true;
  };
  EXPECT_TRUE(opens("lladdr 02:00:00:00:00:01"));
  EXPECT_TRUE(opens("lladdr 02:00:00:00:00:01"));
  EXPECT_FALSE(opens("lladdr 02:00:00:00:00:01"));  // its own share
  for (const std::string peer : {"10.0.0.2", "uid 1001", "10.0.0.3"}) {
    EXPECT_TRUE(opens(peer)) << peer;
    EXPECT_TRUE(opens(peer)) << peer;
  }
  EXPECT_EQ(open.size(), 8u);
  EXPECT_FALSE(opens("10.0.0.4"));  // 9 of 12 would leave fewer than 4 for the user
  // The user's own streams take every slot that is left.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(opens("")) << i;
  EXPECT_FALSE(opens(""));
  EXPECT_EQ(hub.open_streams(), 12u);
}

TEST(EventHub, KeepAliveAndPollOnlyWhileAStreamIsOpen) {
  std::atomic<int> polls{0};
  EventHubOptions options;
  options.keep_alive_interval = 20ms;
  options.poll_interval = 20ms;
  options.poll = [&] { ++polls; };
  HubServer s(options);
  EXPECT_EQ(polls.load(), 0);
  auto conn = s.Connect();
  ASSERT_TRUE(conn);
  auto comment = conn->ReadEvent();
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->comment, "keep-alive");
  EXPECT_TRUE(Eventually([&] { return polls.load() >= 3; }));
  conn.reset();
  ASSERT_TRUE(Eventually([&] { return s.hub().open_streams() == 0; }));
  const int after = polls.load();
  std::this_thread::sleep_for(200ms);  // ten intervals
  // At most a tick that was already running.
  EXPECT_LE(polls.load(), after + 1);
}

}  // namespace
}  // namespace plovex::events
