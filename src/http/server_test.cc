#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "http/stream.h"
#include "lan/certificate.h"
#include "testing/eventually.h"
#include "testing/file_io.h"
#include "testing/http_client.h"
#include "testing/peer_namespace.h"
#include "testing/temp_dir.h"

namespace plovex::http {
namespace {

using namespace std::chrono_literals;
using plovex::testing::HttpConnection;

// A server on 127.0.0.1:0 serving on a background thread.
class TestServer {
 public:
  // Listen() runs here, before the thread starts, so port() is valid as soon as the constructor
  // returns. A client may connect even before Serve() accepts: the connection waits in the listen
  // backlog.
  TestServer(Handler handler, ServerOptions options = {},
             const std::string& address = "127.0.0.1:0")
      : server_(std::move(handler), options) {
    Status st = server_.Listen(address);
    EXPECT_TRUE(st.ok()) << st.message();
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  // Shutdown() makes Serve() return, which is what ends the wait on the next line; without it the
  // destructor would block forever. The 5 s deadline bounds how long a request still in a handler
  // can hold a test up.
  ~TestServer() {
    server_.Shutdown(std::chrono::steady_clock::now() + 5s).IgnoreError();
    serve_.wait();
  }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  std::future<Status>& serve() { return serve_; }

 private:
  HttpServer server_;
  // Declared after server_ and so destroyed first: a future from std::async joins its thread,
  // which uses server_, before the server goes away.
  std::future<Status> serve_;
};

void EchoFn(Request& req, Response& res) {
  res.status = 200;
  res.headers.Set("Content-Type", "text/plain");
  res.body = req.method + " " + req.path + " q=" + req.query +
             " len=" + std::to_string(req.body.size()) + (req.body_too_large ? " too-large" : "") +
             " from=" + req.remote_addr.substr(0, req.remote_addr.rfind(':'));
}

Handler Echo() { return HandlerOf(EchoFn); }

// HTTP/1.1 without a Connection header means keep-alive, so a connection that closes after such a
// request was closed by the server's own choice.
std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer ts(Echo());
  HttpConnection conn("127.0.0.1", ts.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Send(Get("/a?x=" + std::to_string(i))));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET /a q=x=" + std::to_string(i) + " len=0 from=127.0.0.1");
    EXPECT_FALSE(reply->Header("date").empty());
  }
}

TEST(HttpServer, HeadSendsHeadersWithoutBody) {
  TestServer ts(Echo());
  HttpConnection conn("127.0.0.1", ts.port());
  // Both requests go out in one write. If the server sent body bytes after the HEAD answer, they
  // would stand in front of the second answer and spoil its parsing.
  ASSERT_TRUE(conn.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/y")));
  // The answer announces a Content-Length but carries no body, so the reader has to be told not to
  // wait for one.
  auto head = conn.Read(10s, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body a handler produced and the server held back: 31 bytes here.
  EXPECT_EQ(head->Header("content-length"),
            std::to_string(std::string("HEAD /x q= len=0 from=127.0.0.1").size()));
  // The next answer on the same connection starts right after the head.
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /y q= len=0 from=127.0.0.1");
}

TEST(HttpServer, BodyLimitIsEnforcedWhileReading) {
  ServerOptions opts;
  opts.body_limit = 1000;
  TestServer ts(Echo(), opts);
  // The limit is inclusive: 1000 bytes pass and the connection stays open, while one byte more is
  // refused and closes it. The 5 MB case is far more than the server is willing to read.
  struct Case {
    size_t size;
    std::string expect;
    bool closes;
  } cases[] = {
      {1000, "len=1000 from", false},
      {1001, "too-large", true},
      {5'000'000, "too-large", true},
  };
  for (const auto& c : cases) {
    HttpConnection conn("127.0.0.1", ts.port());
    std::string req = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) +
                      "\r\n\r\n" + std::string(c.size, 'a');
    // The result is not checked, because the server may answer and close before it has taken a
    // refused body, which makes the write fail part way.
    conn.Send(req);
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << c.size;
    EXPECT_NE(reply->body.find(c.expect), std::string::npos) << reply->body;
    EXPECT_EQ(reply->Header("connection") == "close", c.closes) << c.size;
  }
}

TEST(HttpServer, ChunkedBodyOverTheLimitIsRefused) {
  ServerOptions opts;
  opts.body_limit = 10;
  TestServer ts(Echo(), opts);
  HttpConnection conn("127.0.0.1", ts.port());
  // Without a Content-Length the size shows only while reading: the first chunk brings 8 of the 10
  // bytes allowed, the second would make it 16.
  conn.Send(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("too-large"), std::string::npos);
}

// "/refused" answers from the header alone; "/small" takes at most 100 body bytes;
// anything else takes the server's limit.
Handler RoutedLimits() {
  // This outer function sees the header only. Returning an empty Next means the answer is complete
  // and no body step follows; otherwise the step carries its own body limit, which the server
  // applies before EchoFn runs.
  return [](Request& req, Response& res) {
    if (req.path == "/refused") {
      res.SetText(403, "refused");
      return Next{};
    }
    return Next{EchoFn, Exec::kInline, req.path == "/small" ? 100u : kServerBodyLimit};
  };
}

TEST(HttpServer, GuardsAndRouteLimitsAnswerBeforeAnyBodyByte) {
  TestServer ts(RoutedLimits());
  // The declared sizes lie below the server's default limit of 25,165,824 bytes, so a refusal here
  // can come only from the guard or the route's 100 bytes.
  struct Case {
    std::string path;
    size_t declared;
    int status;
    std::string expect;
  } cases[] = {
      {"/refused", 25'000'000, 403, "refused"},  // guard: the body is never read
      {"/small", 101, 200, "too-large"},         // over the route's limit
      {"/small", 5'000'000, 200, "too-large"},
  };
  for (const auto& c : cases) {
    HttpConnection conn("127.0.0.1", ts.port());
    // Only the header is sent: the answer must not wait for the body.
    conn.Send("POST " + c.path +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n");
    auto reply = conn.Read(5s);
    ASSERT_TRUE(reply) << c.path << " " << c.declared;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(c.expect), std::string::npos) << reply->body;
    // The body was announced but not read, so its bytes could later be taken for a request;
    // closing the connection rules that out.
    EXPECT_EQ(reply->Header("connection"), "close");
  }
  // Within the route's limit the body is read whole and the connection goes on.
  HttpConnection conn("127.0.0.1", ts.port());
  // The body is exactly at the route's limit and the next request follows in the same write. The
  // server must stop after byte 100 and keep the rest for its next header read.
  conn.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
            std::string(100, 'a') + Get("/next"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("len=100 from"), std::string::npos) << reply->body;
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(HttpServer, ChunkedBodyOverTheRouteLimitIsRefused) {
  TestServer ts(RoutedLimits());
  HttpConnection conn("127.0.0.1", ts.port());
  // Chunk sizes are hexadecimal: 40 is 64 bytes. The first chunk fits the route's limit of 100,
  // the second brings the total to 128.
  conn.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
            std::string("40\r\n") + std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'a') +
            "\r\n0\r\n\r\n");
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("too-large"), std::string::npos) << reply->body;
}

TEST(HttpServer, MalformedChunkedBodiesAreAnswered400) {
  TestServer ts(Echo());
  // The three bodies break the framing in different places: a size that is not hexadecimal, a
  // 3-byte chunk followed by "XY" where CRLF belongs, and a negative size.
  for (std::string chunks : {"zz\r\nabc\r\n0\r\n\r\n", "3\r\nabcXY0\r\n\r\n", "-1\r\n\r\n"}) {
    HttpConnection conn("127.0.0.1", ts.port());
    conn.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << chunks;
    EXPECT_EQ(reply->status, 400) << chunks;
    // Once the framing is broken the server cannot tell where a next request would begin, so the
    // connection cannot be kept.
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
}

TEST(HttpServer, BodyThatStopsOrTricklesIsCutOff) {
  // The two limits are set apart so that each can be seen alone: a silent client meets the 200 ms
  // read time-out, a steady but slow one passes it and meets the rate check after 300 ms.
  ServerOptions opts;
  opts.body_read_timeout = 200ms;
  opts.body_rate_grace = 300ms;
  opts.min_body_rate = 10'000;
  TestServer ts(Echo(), opts);
  // The declared 100,000 bytes are far more than either bad client sends, so neither body can end
  // normally.
  const std::string header = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  // Stops after a few bytes: closed after the per-read time-out.
  HttpConnection stalled("127.0.0.1", ts.port());
  stalled.Send(header + "abc");
  // Waiting 5 s is less than the default read time-out of 10 s, so a close seen here shows that
  // the shorter option was applied.
  EXPECT_TRUE(stalled.WaitClosed(5s));
  // Keeps sending, but below the minimum rate: closed once the grace period is over.
  HttpConnection slow("127.0.0.1", ts.port());
  slow.Send(header);
  bool closed = false;
  // The gaps of about 50 ms stay within the 200 ms allowed per read. When the grace period ends,
  // some 600 bytes have come where 10,000 bytes per second would have brought 3000. WaitClosed
  // doubles as the pause between writes, and 60 rounds bound the loop to about 3 s.
  for (int i = 0; i < 60 && !closed; ++i) {
    slow.Send(std::string(100, 'a'));  // 100 bytes every 50 ms: 2 kB/s
    closed = slow.WaitClosed(50ms);
  }
  EXPECT_TRUE(closed);
  // A body at a good rate is read whole.
  auto ok = plovex::testing::Request(ts.port(), "POST", "/b", "", std::string(100000, 'a'));
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->body.find("len=100000"), std::string::npos);
}

// Runs `fn` on a thread of its own inside the peer's network namespace, so that the
// sockets it makes come from the peer; returns what `fn` returns.
template <typename F>
auto InPeer(const plovex::testing::PeerNamespace& peer, F fn) {
  // A thread enters a network namespace for itself alone, so a fresh thread is used and the test's
  // own stays on the host. Sockets keep the namespace they were created in, so descriptors
  // returned from here still belong to the peer. The get() blocks until fn is done, which keeps
  // what it captures by reference alive.
  return std::async(std::launch::async,
                    [&peer, fn = std::move(fn)]() mutable {
                      EXPECT_TRUE(peer.EnterFromThisThread());
                      return fn();
                    })
      .get();
}

// Sends one GET on `fd` and reads the answer's first bytes: true for a 200.
bool GetOn(int fd) {
  const std::string request = Get("/");
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string got;
  char buf[512];
  // The header may arrive in pieces, so reading goes on until its blank line. A 5 s silence, an
  // end of stream or an error before that counts as no answer.
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

// True when the server has closed `fd` (end of stream or reset), without waiting.
bool ClosedNow(int fd) {
  char c;
  // An open connection with nothing to read gives EAGAIN and counts as open, and so does one with
  // unread bytes, since the peek then returns 1. Peeking leaves such a byte for a later read.
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The attack: another LAN host's idle kept-alive connections fill the LAN's share of
// the slots. A new device still gets through: the longest-idle connection makes room.
TEST(HttpServer, IdleLanConnectionsNeverKeepAnotherDeviceOut) {
  if (!plovex::testing::PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  plovex::testing::PeerNamespace attacker, device;
  ASSERT_TRUE(attacker.ok() && device.ok());
  // The LAN's share is the bound under test. The default of 32 connections per peer is out of
  // reach with four, and the 60 s idle time-out rules out that a connection closes merely for its
  // age.
  ServerOptions opts;
  opts.max_connections = 8;
  opts.loopback_reserve = 4;  // the LAN's share: 4
  opts.lan_idle_timeout = 60s;
  TestServer ts(Echo(), opts, "0.0.0.0:0");
  // The connections are opened one after another and each is answered before the next, so held[0]
  // has been idle longest when the other device arrives.
  std::vector<int> held = InPeer(attacker, [&] {
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      int fd = plovex::testing::ConnectFrom(attacker.peer_ip(), attacker.host_ip(), ts.port());
      EXPECT_TRUE(fd >= 0 && GetOn(fd)) << i;  // answered, then idle
      fds.push_back(fd);
    }
    return fds;
  });
  // The first round finds the share full and needs room made. The device closes its connection
  // after each round, so later rounds may find a slot already free.
  for (int round = 0; round < 3; ++round) {
    bool answered = InPeer(device, [&] {
      int fd = plovex::testing::ConnectFrom(device.peer_ip(), device.host_ip(), ts.port());
      bool ok = fd >= 0 && GetOn(fd);
      if (fd >= 0) close(fd);
      return ok;
    });
    EXPECT_TRUE(answered) << round;
  }
  // The attacker's oldest connections were the ones closed.
  EXPECT_TRUE(plovex::testing::Eventually([&] { return ClosedNow(held[0]); }, 5s));
  for (int fd : held) close(fd);
}

// The attack: one device holds connections from 16 IPv6 addresses of its prefix. The
// neighbour table names one device, so it gets the per-peer bound once: each new
// connection over it closes the device's own longest-idle one.
TEST(HttpServer, OneDeviceWithManyIPv6AddressesIsOnePeer) {
  if (!plovex::testing::PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  plovex::testing::PeerNamespace peer(16);
  ASSERT_TRUE(peer.ok());
  // The LAN's share is 64 - 16 = 48, more than the 16 connections made here, so only the bound of
  // 4 per peer can cause a close.
  ServerOptions opts;
  opts.max_connections = 64;
  opts.loopback_reserve = 16;
  opts.max_connections_per_peer = 4;
  opts.lan_idle_timeout = 60s;
  TestServer ts(Echo(), opts, "[::]:0");
  std::vector<int> fds = InPeer(peer, [&] {
    std::vector<int> out;
    // One connection per source address: counted by address, each would be a peer with a single
    // connection and nothing would be closed.
    for (const std::string& source : peer.peer_ip6s()) {
      int fd = plovex::testing::ConnectFrom(source, peer.host_ip6(), ts.port());
      EXPECT_TRUE(fd >= 0 && GetOn(fd)) << source;
      out.push_back(fd);
    }
    return out;
  });
  ASSERT_EQ(fds.size(), 16u);
  // Recounts on every call, because the closes reach the client one by one. Of 16 connections 4
  // may stay, which leaves the 12 waited for below.
  auto closed = [&] {
    int n = 0;
    for (int fd : fds) n += ClosedNow(fd) ? 1 : 0;
    return n;
  };
  // The device keeps its 4 connections. Which older ones went depends on when each
  // became idle on its I/O thread; the newest was never anyone's longest-idle.
  EXPECT_TRUE(plovex::testing::Eventually([&] { return closed() == 12; }, 5s)) << closed();
  EXPECT_FALSE(ClosedNow(fds.back()));
  for (int fd : fds) close(fd);
}

// A LAN connection waits for its next request `lan_idle_timeout` only; one of this
// computer keeps the header time-out.
TEST(HttpServer, IdleLanConnectionClosesAfterTheLanIdleTimeout) {
  if (!plovex::testing::PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  plovex::testing::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  ServerOptions opts;
  // Far below the default header time-out of 10 s, which still governs the loopback connection;
  // the gap between the two is what the test measures.
  opts.lan_idle_timeout = 300ms;
  TestServer ts(Echo(), opts, "0.0.0.0:0");
  // The local connection becomes idle before the LAN one is even opened. When the LAN one has
  // timed out, the local one has therefore waited longer still.
  HttpConnection local("127.0.0.1", ts.port());
  ASSERT_TRUE(local.Send(Get("/1")));
  ASSERT_TRUE(local.Read());
  int fd = InPeer(peer, [&] {
    int fd = plovex::testing::ConnectFrom(peer.peer_ip(), peer.host_ip(), ts.port());
    EXPECT_TRUE(fd >= 0 && GetOn(fd));
    return fd;
  });
  EXPECT_TRUE(plovex::testing::Eventually([&] { return ClosedNow(fd); }, 5s));
  close(fd);
  // Longer than the LAN's idle time-out has passed: the local connection still serves.
  ASSERT_TRUE(local.Send(Get("/2")));
  auto second = local.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
}

TEST(HttpServer, ConnectionsPerNonLoopbackPeerAreCapped) {
  if (!plovex::testing::PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  plovex::testing::PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  // The LAN's share is 8 - 4 = 4, so the peer's own bound of 3 is reached first.
  ServerOptions opts;
  opts.max_connections = 8;
  opts.loopback_reserve = 4;
  opts.max_connections_per_peer = 3;
  // "/hold" keeps its connection busy until released: busy connections are never
  // closed to make room, so the peer's bound holds.
  std::promise<void> release;
  // A shared future lets one set_value() free the three waiting handlers together.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  // The handler refers to locals of this test. They are declared before the TestServer, so they
  // are still there while its destructor waits for requests.
  Handler handler = [&](Request& req, Response&) {
    if (req.path != "/hold") return Next{EchoFn, Exec::kInline};
    // Has to run on a worker: waiting inline would block an I/O thread, and with it the other
    // connections that thread serves.
    return Next{[&](Request& r, Response& res) {
                  ++holding;
                  released.wait();
                  EchoFn(r, res);
                },
                Exec::kWorker};
  };
  TestServer ts(handler, opts, "0.0.0.0:0");
  // Requests are sent but no answer is read yet, since none comes before the release.
  std::vector<int> busy = InPeer(peer, [&] {
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
      int fd = plovex::testing::ConnectFrom(peer.peer_ip(), peer.host_ip(), ts.port());
      const std::string request = Get("/hold");
      EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      fds.push_back(fd);
    }
    return fds;
  });
  // Until its request is in the handler a connection might still count as idle and be closed to
  // make room, so the extra clients may come only after this.
  ASSERT_TRUE(plovex::testing::Eventually([&] { return holding.load() == 3; }));
  // Over the bound with nothing idle: closed at once, before anything is read.
  std::vector<int> over = InPeer(peer, [&] {
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i)
      fds.push_back(plovex::testing::ConnectFrom(peer.peer_ip(), peer.host_ip(), ts.port()));
    return fds;
  });
  for (int fd : over) {
    // Being turned away can show in two ways: the connect itself fails, or it succeeds in the
    // backlog and the server closes the connection right after accepting it.
    EXPECT_TRUE(fd < 0 || plovex::testing::Eventually([&] { return ClosedNow(fd); }, 5s));
    if (fd >= 0) close(fd);
  }
  // Clients of this computer get through meanwhile.
  for (int i = 0; i < 4; ++i) {
    // Four local requests, answered while the peer's three connections are still held in their
    // handlers.
    auto ok = plovex::testing::Request(ts.port(), "GET", "/local");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  release.set_value();
  for (int fd : busy) {
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    // The first bytes are enough to see the status line, so a single read is made. They can arrive
    // only now that the handlers are released.
    if (poll(&p, 1, 5000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    close(fd);
  }
}

TEST(HttpServer, MalformedRequestsGetAnErrorAndTheServerGoesOn) {
  ServerOptions opts;
  opts.header_limit = 4096;
  TestServer ts(Echo(), opts);
  // The first line is no request line at all, the second has a length that is not a number, and
  // the third is well formed but has an 8000-byte field against a header limit of 4096.
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    HttpConnection conn("127.0.0.1", ts.port());
    conn.Send(c.bytes);
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << c.bytes.substr(0, 30);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(conn.WaitClosed(5s));
  }
  // A new connection, as the bad ones were closed: it shows that their errors stayed with them.
  auto ok = plovex::testing::Request(ts.port(), "GET", "/after");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpServer, IdleConnectionIsClosedAfterTheHeaderTimeout) {
  ServerOptions opts;
  // Both clients must be gone within 5 s, less than the default time-out of 10 s, so passing
  // depends on this value.
  opts.header_timeout = 200ms;
  TestServer ts(Echo(), opts);
  HttpConnection silent("127.0.0.1", ts.port());
  EXPECT_TRUE(silent.WaitClosed(5s));
  HttpConnection partial("127.0.0.1", ts.port());
  // The header breaks off inside a field name. Having sent some bytes does not satisfy the
  // time-out; the header has to be complete.
  partial.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(partial.WaitClosed(5s));
}

TEST(HttpServer, BlockingHandlersRunOffTheIoThread) {
  std::latch release(1);
  Handler h = [&release](Request& req, Response&) {
    if (req.path != "/slow") return Next{EchoFn, Exec::kInline};
    return Next{[&release](Request& req, Response& res) {
                  // Blocks a worker until the test lets go, so the slow request is certain to be
                  // unfinished while the fast one is served.
                  release.wait();
                  EchoFn(req, res);
                },
                Exec::kWorker};
  };
  ServerOptions opts;
  // With a second I/O thread the fast request could be served there even if the slow handler
  // blocked the first, and the test would prove nothing.
  opts.io_threads = 1;
  TestServer ts(h, opts);
  HttpConnection slow("127.0.0.1", ts.port());
  slow.Send(Get("/slow"));
  // With one I/O thread, the inline request is answered while /slow still waits.
  auto fast = plovex::testing::Request(ts.port(), "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  // Comes after the fast answer was checked; released earlier, the slow request might simply have
  // finished first.
  release.count_down();
  auto reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.substr(0, 9), "GET /slow");
}

TEST(HttpServer, ConnectionBoundDefersNewClientsUntilOneLeaves) {
  ServerOptions opts;
  opts.max_connections = 2;
  TestServer ts(Echo(), opts);
  // Held by pointer so that the test can close this connection in the middle, which frees a slot.
  auto a = std::make_unique<HttpConnection>("127.0.0.1", ts.port());
  auto b = std::make_unique<HttpConnection>("127.0.0.1", ts.port());
  // Make sure both are accepted before the third arrives.
  a->Send(Get("/a"));
  ASSERT_TRUE(a->Read());
  b->Send(Get("/b"));
  ASSERT_TRUE(b->Read());
  HttpConnection c("127.0.0.1", ts.port());  // sits in the backlog
  // The kernel completes the connection and buffers the request although the server has not
  // accepted it, so connecting and sending succeed. The missing answer is the only sign of
  // waiting.
  c.Send(Get("/c"));
  EXPECT_FALSE(c.Read(300ms));
  a.reset();
  // The request sent earlier is answered without being sent again: it lay in the socket's buffer
  // until a's slot became free.
  auto reply = c.Read(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The attack: a peer asks for an answer larger than the socket buffers and never
// reads it. Its connection's slot must come free; a reader that keeps taking the
// answer, however long it takes in all, is not cut.
TEST(HttpServer, AnswerWhoseReaderStopsIsCutAndSlowReadersAreNot) {
  constexpr size_t kBig = 8 << 20;  // past the socket buffers of both ends
  Handler h = [](Request& req, Response&) {
    if (req.path != "/big") return Next{EchoFn, Exec::kInline};
    return Next{[](Request&, Response& res) {
                  res.status = 200;
                  res.body.assign(kBig, 'x');
                },
                Exec::kInline};
  };
  ServerOptions opts;
  opts.max_connections = 1;
  opts.write_timeout = 300ms;
  TestServer ts(h, opts);
  // A loopback connection that has asked for /big; `rcvbuf`: its receive buffer.
  const std::string ask = Get("/big");
  auto ask_big = [&](int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(ts.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    return fd;
  };

  const int stalled = ask_big(4096);  // never reads
  // The only slot is the stalled reader's until its answer is given up.
  {
    HttpConnection next("127.0.0.1", ts.port());
    next.Send(Get("/next"));
    auto reply = next.Read(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  close(stalled);

  // The answer taken a little at a time: over a second in all, never 300 ms without
  // a byte.
  const int slow = ask_big(0);
  std::string got;
  std::vector<char> buf(128 * 1024);
  size_t body_at = std::string::npos;
  while (body_at == std::string::npos || got.size() < body_at + kBig) {
    std::this_thread::sleep_for(20ms);  // the reader's pace
    pollfd p{slow, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    ssize_t n = recv(slow, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "cut after " << got.size() << " bytes";
    got.append(buf.data(), static_cast<size_t>(n));
    if (body_at == std::string::npos) {
      if (size_t end = got.find("\r\n\r\n"); end != std::string::npos) body_at = end + 4;
    }
  }
  close(slow);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
}

TEST(HttpServer, ShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  // One latch tells the test that the handler is running, the other keeps it there until the test
  // has looked at the half-finished shutdown.
  std::latch entered(1), release(1);
  Handler h = HandlerOf(
      [&](Request& req, Response& res) {
        entered.count_down();
        release.wait();
        EchoFn(req, res);
      },
      Exec::kWorker);
  HttpServer server(h);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  HttpConnection idle("127.0.0.1", server.port());
  HttpConnection active("127.0.0.1", server.port());
  active.Send(Get("/work"));
  // Without this wait Shutdown() might find the request not yet started and close its connection
  // as idle.
  entered.wait();

  // Shutdown() blocks while the request is active, and it is this thread that releases the
  // request, so the call needs a thread of its own.
  auto shutdown = std::async(
      std::launch::async, [&] { return server.Shutdown(std::chrono::steady_clock::now() + 10s); });
  Status served = serve.get();  // Serve returns as soon as shutdown starts
  EXPECT_TRUE(served.Is(Code::kServerClosed));
  EXPECT_EQ(served.message(), "http: Server closed");
  EXPECT_TRUE(idle.WaitClosed(5s));
  // A time-out is the expected result here: Serve() has returned and the idle connection is
  // closed, but the active request still holds the shutdown.
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // still waiting
  release.count_down();
  auto reply = active.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The client asked for keep-alive; the answer announces the close because the server is
  // stopping.
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_TRUE(shutdown.get().ok());
}

TEST(HttpServer, ShutdownGivesUpAtTheDeadline) {
  std::latch entered(1), release(1);
  Handler h = HandlerOf(
      [&](Request&, Response& res) {
        entered.count_down();
        release.wait();
        res.status = 200;
      },
      Exec::kWorker);
  HttpServer server(h);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  // Declared after the server, so this future is destroyed first and joins the thread. That ends
  // because Shutdown() has been called by then, even though it gave up.
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  HttpConnection active("127.0.0.1", server.port());
  active.Send(Get("/stuck"));
  entered.wait();
  Status st = server.Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_TRUE(st.Is(Code::kDeadlineExceeded)) << st.message();
  // The connection is closed although its handler is still stuck: giving up does not wait for the
  // worker.
  EXPECT_TRUE(active.WaitClosed(5s));
  // The worker is still waiting on this latch by reference, so it has to be let go before the
  // test's locals are destroyed.
  release.count_down();
}

// "/events" answers with a stream of `bound` bytes, handed to the test through
// `streams`; anything else is echoed.
struct StreamRoute {
  explicit StreamRoute(size_t bound = kDefaultStreamQueueBytes) : bound(bound) {}
  Handler handler() {
    // Captures this, so a StreamRoute has to outlive the server that uses its handler; the tests
    // declare it first.
    return [this](Request& req, Response&) {
      if (req.path != "/events") return Next{EchoFn, Exec::kInline};
      // Returning does not end the answer: the server and the test share the stream, and the test
      // queues chunks from its own thread afterwards.
      return Next{[this](Request&, Response& res) {
                    res.status = 200;
                    res.headers.Set("Content-Type", "text/event-stream");
                    res.stream = std::make_shared<Stream>(bound);
                    // Handlers run on the server's threads while the test reads the list through
                    // At(), hence the lock.
                    std::lock_guard<std::mutex> lock(mu);
                    streams.push_back(res.stream);
                  },
                  Exec::kInline};
    };
  }
  // Gives null for a stream that has not been made yet. The handler stores the stream before the
  // header can be written, so a client that has read the i-th stream's header finds it here.
  std::shared_ptr<Stream> At(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return i < streams.size() ? streams[i] : nullptr;
  }
  const size_t bound;
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
};

TEST(HttpServer, StreamWritesChunksAsQueuedAndEndsWithItsConnection) {
  StreamRoute route;
  ServerOptions opts;
  // With one worker, a stream that held it would leave none for other work.
  opts.worker_threads = 1;
  TestServer ts(route.handler(), opts);
  HttpConnection conn("127.0.0.1", ts.port());
  ASSERT_TRUE(conn.Send(Get("/events")));
  auto head = conn.Read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // An empty value stands for a missing header. The length of a stream is not known in advance, so
  // the closing of the connection marks its end.
  EXPECT_EQ(head->Header("content-length"), "");
  EXPECT_EQ(head->Header("connection"), "close");
  std::shared_ptr<Stream> stream = route.At(0);
  ASSERT_TRUE(stream);
  std::atomic<int> ends{0};
  // Counts the calls rather than noting one, so that a second notification for the same end would
  // show.
  stream->SetOnEnd([&] { ++ends; });
  // Many more chunks than workers: none is held while the stream is open.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(stream->Send("id: " + std::to_string(i) + "\ndata: x\n\n"));
    auto event = conn.ReadEvent();
    // The event is read before the next one is queued, which shows that chunks go out as they come
    // and are not gathered until the end.
    ASSERT_TRUE(event) << i;
    EXPECT_EQ(event->id, std::to_string(i));
  }
  auto other_reply = plovex::testing::Request(ts.port(), "GET", "/other");
  ASSERT_TRUE(other_reply);
  EXPECT_EQ(other_reply->status, 200);
  // The reader goes away: the stream ends at once, not at its next chunk.
  conn.Close();
  EXPECT_TRUE(plovex::testing::Eventually([&] { return stream->ended(); }));
  EXPECT_EQ(ends.load(), 1);
  // An ended stream refuses further chunks through its return value, which is how a sender learns
  // that the reader is gone.
  EXPECT_FALSE(stream->Send("data: late\n\n"));

  // Close writes what is queued, then the connection closes.
  HttpConnection second("127.0.0.1", ts.port());
  ASSERT_TRUE(second.Send(Get("/events")));
  ASSERT_TRUE(second.Read());
  // Streams are kept in the order they were opened, and the first, already ended, is still at
  // index 0.
  std::shared_ptr<Stream> other = route.At(1);
  ASSERT_TRUE(other->Send("data: last\n\n"));
  // The chunk is still in the queue or on its way at this point; the read below shows that Close()
  // did not drop it.
  other->Close();
  auto last = second.ReadEvent();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "last");
  EXPECT_TRUE(second.WaitClosed(5s));
  EXPECT_TRUE(other->ended());
}

TEST(HttpServer, StalledStreamReaderIsCutAtItsBound) {
  constexpr size_t kBound = 64 * 1024;
  StreamRoute route(kBound);
  TestServer ts(route.handler());
  HttpConnection conn("127.0.0.1", ts.port());
  ASSERT_TRUE(conn.Send(Get("/events")));
  ASSERT_TRUE(conn.Read());  // then never reads again
  std::shared_ptr<Stream> stream = route.At(0);
  ASSERT_TRUE(stream);
  // Eight such chunks fill the 64 KiB queue once the socket takes no more, so the bound is met on
  // a chunk's edge.
  const std::string chunk(8 * 1024, 'x');
  size_t sent = 0;
  // The socket buffers take some megabytes; past them the queue fills to its bound.
  while (stream->Send(chunk)) {
    // Checked after a Send() that succeeded: the chunk that would go over the bound is refused
    // instead, and that false ends the loop.
    EXPECT_LE(stream->queued_bytes(), kBound);
    sent += chunk.size();
    // Stops the test at 1 GiB should the stream accept chunks without end.
    ASSERT_LT(sent, size_t{1} << 30) << "never cut";
  }
  EXPECT_TRUE(stream->cut());
  EXPECT_TRUE(plovex::testing::Eventually([&] { return stream->ended(); }));
  // What was queued is dropped on a cut, not written later, so the memory is given back.
  EXPECT_EQ(stream->queued_bytes(), 0u);
  EXPECT_TRUE(conn.WaitClosed(10s));
}

TEST(HttpServer, ShutdownEndsOpenStreamsWithTheirLastChunk) {
  StreamRoute route;
  HttpServer server(route.handler());
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  constexpr int kStreams = 16;
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(std::make_unique<HttpConnection>("127.0.0.1", server.port()));
    // Each stream is opened and its header read before the next, so stream i belongs to connection
    // i in the checks below.
    ASSERT_TRUE(conns.back()->Send(Get("/events")));
    ASSERT_TRUE(conns.back()->Read());
    std::shared_ptr<Stream> stream = route.At(static_cast<size_t>(i));
    // Queues a chunk during the shutdown itself, so the client learns of the stop before its
    // connection closes.
    stream->SetOnShutdown([stream] { stream->Send("event: shutdown\ndata: {}\n\n"); });
  }
  // Open streams hold the stop up no longer than their last chunk takes: it ends OK,
  // not at its deadline.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Status st = server.Shutdown(deadline);
  // An OK status means that the 16 open streams were ended within the deadline; waiting for them
  // as for active requests would have used it up.
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(serve.get().Is(Code::kServerClosed));
  for (int i = 0; i < kStreams; ++i) {
    // Read after the server has stopped: the last chunk was written before the close and waits in
    // the client's socket buffer.
    auto event = conns[static_cast<size_t>(i)]->ReadEvent();
    ASSERT_TRUE(event) << i;
    EXPECT_EQ(event->event, "shutdown");
    EXPECT_TRUE(conns[static_cast<size_t>(i)]->WaitClosed(5s));
    EXPECT_TRUE(route.At(static_cast<size_t>(i))->ended());
  }
}

TEST(HttpServer, ListenErrors) {
  // Listens without serving; the bound socket alone is enough to make its port taken.
  HttpServer first(Echo());
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string address, error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"192.0.2.1:8080", "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: unknown port"},
  };
  for (const auto& c : cases) {
    // A new server for each case, as Listen() may be called once per server.
    HttpServer s(Echo());
    Status st = s.Listen(c.address);
    EXPECT_EQ(st.message(), c.error);
  }
}

TEST(HttpServer, WildcardListenerAcceptsIPv4AndIPv6Loopback) {
  HttpServer server(Echo());
  ASSERT_TRUE(server.Listen(":0").ok());
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  auto v4 = plovex::testing::Request(server.port(), "GET", "/", "", "", "127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_NE(v4->body.find("from=127.0.0.1"), std::string::npos) << v4->body;
  auto v6 = plovex::testing::Request(server.port(), "GET", "/", "", "", "::1");
  // A system without IPv6 loopback gives no reply here, which is accepted; the form of the address
  // is checked only where there is one.
  if (v6) {
    EXPECT_NE(v6->body.find("from=[::1]"), std::string::npos) << v6->body;
  }
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s).ok());
}

// One server on two addresses: both answer with the same handler and bounds, and a stop
// frees both.
TEST(HttpServer, ListensOnSeveralAddresses) {
  ServerOptions opts;
  opts.max_connections = 2;
  HttpServer server(Echo(), opts);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());  // the first address names the port
  const int port = server.port();
  Status v6 = server.Listen("[::1]:" + std::to_string(port));
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << v6.message();
  EXPECT_EQ(server.addresses(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(port),
                                                          "[::1]:" + std::to_string(port)}));
  EXPECT_EQ(server.port(), port);
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  auto a = std::make_unique<HttpConnection>("127.0.0.1", port);
  auto b = std::make_unique<HttpConnection>("::1", port);
  a->Send(Get("/a"));
  ASSERT_TRUE(a->Read());
  b->Send(Get("/b"));
  auto from_v6 = b->Read();
  ASSERT_TRUE(from_v6);
  EXPECT_NE(from_v6->body.find("from=[::1]"), std::string::npos) << from_v6->body;
  // At the bound (and the one more the second address may take), new clients wait
  // until one leaves.
  HttpConnection c("127.0.0.1", port), d("::1", port);
  c.Send(Get("/c"));
  d.Send(Get("/d"));
  auto c_reply = c.Read(300ms);
  auto d_reply = d.Read(300ms);
  EXPECT_FALSE(c_reply && d_reply);
  a.reset();
  b.reset();
  EXPECT_TRUE(c_reply || c.Read(5s));
  EXPECT_TRUE(d_reply || d.Read(5s));
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 5s).ok());
  HttpServer again(Echo());
  EXPECT_TRUE(again.Listen("[::1]:" + std::to_string(port)).ok());
}

// A fresh self-signed certificate for 127.0.0.1.
TlsIdentity TestIdentity() {
  // Made once and shared: later calls return the same certificate, so a client that trusts
  // TestIdentity() trusts the server's too. The PEM texts are copied out, so the directory need
  // not outlast the initialization.
  static const TlsIdentity kIdentity = [] {
    testing::TempDir dir;
    auto pair = lan::GenerateLanCertificate(lan::TlsPathsFor(dir.Sub("config.json")), {});
    EXPECT_TRUE(pair.ok());
    return TlsIdentity{pair->cert_pem, pair->key_pem};
  }();
  return kIdentity;
}

ServerOptions TlsOptions() {
  ServerOptions options;
  options.tls = TestIdentity();
  return options;
}

TEST(HttpsServer, ServesTls12And13WithKeepAliveAndVerifiableCertificate) {
  TestServer ts(Echo(), TlsOptions());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    HttpConnection conn("127.0.0.1", ts.port());
    testing::TlsClientOptions options;
    // Equal bounds pin the client to one version, so the handshake cannot settle on another and
    // each version is tested by itself.
    options.min_version = options.max_version = version;
    // The certificate is self-signed, so it serves as its own authority for verification.
    options.ca_pem = TestIdentity().cert_pem;
    options.verify_host = "127.0.0.1";
    std::string error;
    ASSERT_TRUE(conn.StartTls(options, &error)) << error;
    EXPECT_EQ(conn.TlsVersion(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
    // Two requests over one TLS session show that keep-alive works on top of it.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(conn.Send(Get("/tls?i=" + std::to_string(i))));
      auto reply = conn.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "GET /tls q=i=" + std::to_string(i) + " len=0 from=127.0.0.1");
    }
  }
}

// A one-shot TLS server that accepts anything down to TLS 1.0 at security level 0:
// proves that the client below really offers TLS 1.1.
class PermissiveTlsServer {
 public:
  // Binding and listening happen here, not on the thread, so a client can connect as soon as the
  // object exists. The port is left at 0 for the kernel to choose and read back with
  // getsockname().
  PermissiveTlsServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int conn = accept(fd_, nullptr, nullptr);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      // Current OpenSSL refuses TLS below 1.2 at higher security levels, so lowering the minimum
      // version alone would not be enough.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      const TlsIdentity identity = TestIdentity();
      // The BIOs read the strings in place without copying them, so identity has to live until
      // they are freed. A length of -1 means up to the terminating zero.
      BIO* cb = BIO_new_mem_buf(identity.cert_pem.data(), -1);
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(identity.key_pem.data(), -1);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx, cert);
      SSL_CTX_use_PrivateKey(ctx, key);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, conn);
      SSL_accept(ssl);
      char buf[16];
      // Keeps the connection open after the handshake while the client looks at the version agreed
      // on.
      SSL_read(ssl, buf, sizeof buf);  // until the client closes
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      // The context holds its own references to certificate and key, so these are released
      // separately. SSL_set_fd() likewise leaves closing the socket to the caller.
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
      close(conn);
    });
  }
  // The thread ends only after a client has connected and then sent something or left. A client
  // must therefore have come and be gone before this runs, or the join blocks.
  ~PermissiveTlsServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpsServer, Tls11IsRefusedDuringTheHandshake) {
  testing::TlsClientOptions tls11;
  tls11.min_version = tls11.max_version = TLS1_1_VERSION;
  tls11.lowest_security = true;
  {
    // Declared before the client in this scope, so the client is destroyed first; its close ends
    // the server's read and lets the destructor join.
    PermissiveTlsServer control;
    HttpConnection conn("127.0.0.1", control.port());
    std::string error;
    ASSERT_TRUE(conn.StartTls(tls11, &error))
        << "the test client cannot speak TLS 1.1 here, so the refusal below proves nothing: "
        << error;
    EXPECT_EQ(conn.TlsVersion(), "TLSv1.1");
  }
  TestServer ts(Echo(), TlsOptions());
  HttpConnection conn("127.0.0.1", ts.port());
  std::string error;
  EXPECT_FALSE(conn.StartTls(tls11, &error));
  // Refused for its version, not for lack of a common cipher.
  EXPECT_NE(error.find("protocol version"), std::string::npos) << error;
}

TEST(HttpsServer, HeaderTimeoutCoversTheHandshakeAndBadClientsHarmNoOne) {
  ServerOptions options = TlsOptions();
  // One limit for three kinds of silence: before the handshake, inside it, and after it while the
  // first header is awaited.
  options.header_timeout = 300ms;
  TestServer ts(Echo(), options);
  // TCP only, no handshake.
  HttpConnection silent("127.0.0.1", ts.port());
  // Half a ClientHello.
  HttpConnection partial("127.0.0.1", ts.port());
  // The length is given because the text contains zero bytes, at which a string built from a plain
  // literal would end.
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  // Handshake done, then nothing.
  HttpConnection idle("127.0.0.1", ts.port());
  // A finished handshake does not start the time-out anew, so this client is closed like the two
  // before it.
  ASSERT_TRUE(idle.StartTls());
  // Garbage and plain HTTP are refused at once.
  HttpConnection garbage("127.0.0.1", ts.port());
  ASSERT_TRUE(garbage.Send(std::string(64, '\x17')));
  HttpConnection plain("127.0.0.1", ts.port());
  ASSERT_TRUE(plain.Send(Get("/plain")));
  // A good client meanwhile.
  HttpConnection good("127.0.0.1", ts.port());
  ASSERT_TRUE(good.StartTls());
  ASSERT_TRUE(good.Send(Get("/good")));
  // Answered while the five bad connections may still be open or failing, so none of them blocks
  // the accept loop or an I/O thread.
  auto reply = good.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  for (HttpConnection* c : {&silent, &partial, &idle, &garbage, &plain}) {
    EXPECT_TRUE(c->WaitClosed(5s));
  }
}

TEST(HttpsServer, UnusableCertificateFailsListen) {
  ServerOptions options;
  // The key is a usable one, so the error can come only from the certificate.
  options.tls = TlsIdentity{"not a certificate", TestIdentity().key_pem};
  HttpServer bad_cert(Echo(), options);
  Status st = bad_cert.Listen("127.0.0.1:0");
  // Searching backwards from position 0 can match only at the start, so this checks the message's
  // prefix and leaves the library's wording after it open.
  EXPECT_EQ(st.message().rfind("tls: certificate", 0), 0u) << st.message();
  testing::TempDir dir;
  // A second pair with a key of its own. Both parts are valid PEM, so the next failure comes from
  // the key not belonging to the certificate.
  auto other = lan::GenerateLanCertificate(lan::TlsPathsFor(dir.Sub("config.json")), {});
  ASSERT_TRUE(other.ok());
  options.tls = TlsIdentity{TestIdentity().cert_pem, other->key_pem};
  HttpServer mismatched(Echo(), options);
  st = mismatched.Listen("127.0.0.1:0");
  EXPECT_EQ(st.message().rfind("tls: private key", 0), 0u) << st.message();
}

}  // namespace
}  // namespace plovex::http
