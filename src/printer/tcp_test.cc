#include "printer/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printer/tcp_connection.h"
#include "testing/tcp_sink.h"

namespace plovex::printer {
namespace {

using plovex::testing::TcpSink;
using ::testing::EndsWith;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The default of 30 s exceeds the default connect and write limits together (8 s + 20 s), so those
// limits run out before this context does; it only stops a hung test.
Context Bounded(std::chrono::milliseconds d = 30s) {
  return Context::WithTimeout(Context::Background(), d);
}

TEST(AllowedHostTest, Table) {
  struct Case {
    const char* host;
    bool allowed;
  };
  for (const Case& c : {
           Case{"localhost", true},
           Case{"LOCALHOST", false},
           Case{"127.0.0.1", true},
           Case{"127.255.1.2", true},
           Case{"10.1.2.3", true},
           Case{"172.16.0.1", true},
           Case{"172.31.255.255", true},
           Case{"172.32.0.1", false},
           Case{"172.15.255.255", false},
           Case{"192.168.1.50", true},
           Case{"192.169.0.1", false},
           Case{"169.254.10.20", true},
           Case{"8.8.8.8", false},
           Case{"0.0.0.0", false},
           Case{"255.255.255.255", false},
           Case{"224.0.0.1", false},
           Case{"::1", true},
           Case{"::", false},
           Case{"fc00::1", true},
           Case{"fdab:cd::5", true},
           Case{"fe80::1", true},
           Case{"febf::1", true},
           Case{"fec0::1", false},
           Case{"2001:db8::1", false},
           Case{"fe80::1%eth0", false},
           Case{"::ffff:192.168.0.7", true},
           Case{"::ffff:127.0.0.1", true},
           Case{"::ffff:8.8.8.8", false},
           Case{"::ffff:0.0.0.0", false},
           Case{"::127.0.0.1", false},
           Case{"printer.local", false},
           Case{"010.0.0.1", false},
           Case{"10.0.0", false},
           Case{"", false},
           Case{" 10.0.0.1", false},
       }) {
    EXPECT_EQ(AllowedHost(c.host), c.allowed) << c.host;
  }
}

TEST(PrintTCPTest, RefusedAddressesNeverDial) {
  struct Case {
    std::string address;
    std::string want;
  };
  // A failed split is an error only when the text has a colon: "[::1" stops there, while
  // "printer.local" gets port 9100 and goes on to the host rule. The twenty-digit port is capped
  // at 1,000,000 while it is parsed, so it ends as out of range instead of overflowing.
  for (const Case& c : {
           Case{"fe80::1", "invalid printer address: address fe80::1: too many colons in address"},
           Case{"[::1", "invalid printer address: address [::1: missing ']' in address"},
           Case{"[::1]", "invalid printer address: address [::1]: missing port in address"},
           Case{"[::1]x:9100",
                "invalid printer address: address [::1]x:9100: missing port in address"},
           Case{"a]:9100", "invalid printer address: address a]:9100: unexpected ']' in address"},
           Case{"127.0.0.1:0", "invalid printer port"},
           Case{"127.0.0.1:70000", "invalid printer port"},
           Case{"127.0.0.1:-5", "invalid printer port"},
           Case{"127.0.0.1:", "invalid printer port"},
           Case{"127.0.0.1:91x", "invalid printer port"},
           Case{"127.0.0.1:99999999999999999999", "invalid printer port"},
           Case{"printer.local:9100", "printer host must be loopback or private network"},
           Case{"printer.local", "printer host must be loopback or private network"},
           Case{"8.8.8.8", "printer host must be loopback or private network"},
           Case{"[fe80::1%en0]:9100", "printer host must be loopback or private network"},
       }) {
    Status s = PrintTCP(Bounded(), c.address, "x");
    EXPECT_EQ(s.message(), c.want) << c.address;
  }
}

// A listener whose accept queue is inspected directly: a connection attempt shows up
// at once on loopback, without any waiting.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still zero here, so the kernel picks a free one; getsockname below reads it
    // back.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // A backlog of 0 keeps the accept queue as short as the system allows, so Fill needs few
    // connections.
    EXPECT_EQ(listen(fd_, 0), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    for (int fd : fillers_) close(fd);
    close(fd_);
  }
  int port() const { return port_; }
  // A listening socket polls readable once a connection waits to be accepted. The zero timeout
  // makes this a snapshot, and since nothing accepts, a connection that has arrived stays visible.
  bool HasPendingConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Fills the accept queue so that further connection attempts stall (their SYNs are
  // dropped while the queue is full).
  void Fill() {
    // Connects one socket at a time until one fails to become writable within 200 ms, which means
    // its handshake is not completing. Eight tries bound the loop.
    for (int i = 0; i < 8; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      // The result is ignored because a non-blocking connect normally returns before it is
      // finished; the poll below tells the outcome.
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // Stored before the poll so that the stalled socket, too, stays open until the destructor
      // closes it.
      fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) return;  // this one stalls: the queue is full
    }
    ADD_FAILURE() << "accept queue did not fill";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(PrintTCPTest, HostsOutsideTheRuleCauseNoConnectionAttempt) {
  Listener listener;
  const std::string port = std::to_string(listener.port());
  // All of these would reach the loopback listener if they were dialled.
  for (const std::string& address :
       {"0.0.0.0:" + port, "[::ffff:0.0.0.0]:" + port, "LOCALHOST:" + port, "ip6-localhost:" + port,
        "[::]:" + port}) {
    Status s = PrintTCP(Bounded(), address, "x");
    EXPECT_EQ(s.message(), "printer host must be loopback or private network") << address;
    EXPECT_FALSE(listener.HasPendingConnection()) << address;
  }
  // Succeeds although nobody accepts, because the kernel completes the handshake and buffers the
  // single byte. It has to come last: the queued connection would make each later
  // HasPendingConnection true.
  ASSERT_TRUE(PrintTCP(Bounded(), "127.0.0.1:" + port, "x").ok());
  EXPECT_TRUE(listener.HasPendingConnection());  // the check above can see a connection
}

TEST(PrintTCPTest, DeliversThePayloadOnce) {
  TcpSink sink;
  const std::string port = std::to_string(sink.port());
  std::string payload(3 << 20, '\0');
  // Bytes step by 7 modulo 256 (0, 7, 14, ...), so neighbouring bytes differ and shifted or
  // reordered data would show, which a constant fill would hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // Five spellings of one IPv4 endpoint: the mapped form is dialled as IPv4, and the port parser
  // accepts leading zeros and a plus sign.
  const std::vector<std::string> addresses = {"127.0.0.1:" + port, "localhost:" + port,
                                              "[::ffff:127.0.0.1]:" + port, "127.0.0.1:000" + port,
                                              "127.0.0.1:+" + port};
  for (const std::string& address : addresses) {
    Status s = PrintTCP(Bounded(), address, payload);
    EXPECT_TRUE(s.ok()) << address << ": " << s.message();
  }
  // PrintTCP returns once the local kernel has taken the bytes, which can be before the sink has
  // read them, so wait before comparing.
  ASSERT_TRUE(sink.WaitForConnections(addresses.size(), 30s));
  for (const std::string& got : sink.Received()) EXPECT_TRUE(got == payload);
}

// A context cancelled beforehand makes PrintTCP return after parsing and before any dial, so the
// default port can be read from the message without a printer on 9100.
TEST(PrintTCPTest, WithoutPortDialsPort9100) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  Status s = PrintTCP(ctx, "127.0.0.1", "x");
  EXPECT_EQ(s.message(), "dial tcp 127.0.0.1:9100: context canceled");
  s = PrintTCP(ctx, "[::1]:9100", "x");
  EXPECT_EQ(s.message(), "dial tcp [::1]:9100: context canceled");
}

TEST(PrintTCPTest, RefusedConnectionIsTheNetworkError) {
  const int port = plovex::testing::UnusedPort();
  const std::string want =
      "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  EXPECT_EQ(PrintTCP(Bounded(), "127.0.0.1:" + std::to_string(port), "x").message(), want);
  EXPECT_EQ(PrintTCP(Bounded(), "localhost:" + std::to_string(port), "x").message(), want);
}

TEST(PrintTCPTest, StalledConnectEndsAtTheConnectLimitOrCancellation) {
  Listener listener;
  listener.Fill();
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());
  // Here the 200 ms connect limit ends the attempt, long before the 30 s context.
  Status s = PrintTCP(Bounded(), address, "x", TcpLimits{200ms, 20s});
  EXPECT_EQ(s.message(), "dial tcp " + address + ": i/o timeout");

  Context ctx = Context::WithCancel(Context::Background());
  // Cancels from a second thread while PrintTCP is blocked in its connect, which exercises the
  // hand-over of the cancellation to the thread running the io_context.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  s = PrintTCP(ctx, address, "x");  // default 8 s limit; the cancel ends it
  canceller.join();
  EXPECT_EQ(s.message(), "dial tcp " + address + ": context canceled");
  EXPECT_TRUE(s.Is(Code::kCancelled));
}

TEST(PrintTCPTest, StalledPrinterEndsAtTheWriteDeadlineOrCancellation) {
  TcpSink sink(TcpSink::Mode::kHold);
  const std::string address = sink.address();
  // Far more than the socket buffers of both ends hold.
  const std::string payload(64 << 20, 'x');
  // Only the write limit is shortened. The local port is chosen by the system, so the message is
  // matched by its beginning and end.
  Status s = PrintTCP(Bounded(), address, payload, TcpLimits{8s, 300ms});
  EXPECT_THAT(s.message(), StartsWith("write tcp 127.0.0.1:"));
  EXPECT_THAT(s.message(), EndsWith("->" + address + ": i/o timeout"));

  Context ctx = Context::WithTimeout(Context::Background(), 300ms);
  s = PrintTCP(ctx, address, payload);  // default 20 s deadline; the context ends it
  EXPECT_THAT(s.message(), StartsWith("write tcp 127.0.0.1:"));
  // Both endings carry kDeadlineExceeded, so the text is what tells them apart: the context's own
  // error here, "i/o timeout" for the write limit above.
  EXPECT_THAT(s.message(), EndsWith(": context deadline exceeded"));
  EXPECT_TRUE(s.Is(Code::kDeadlineExceeded));
}

// A write can end in the same turn of the connection's event loop as its deadline (a
// long job that goes out just as its time is up); a deadline already passed makes that
// turn certain. A write whose bytes all went out is not a failure: a failed attempt is
// sent again, and the printer would print the job twice.
TEST(TcpConnectionTest, AWriteThatWentOutWholeIsNotReportedFailed) {
  TcpSink sink;
  Result<TcpDestination> destination = ParseTcpDestination(sink.address());
  ASSERT_TRUE(destination.ok());
  const Context ctx = Bounded();
  Status s;
  {
    TcpConnection connection(ctx);
    ASSERT_TRUE(
        connection.Dial(*destination, TcpGuard{}, std::chrono::steady_clock::now() + 10s).ok());
    s = connection.Write("receipt", std::chrono::steady_clock::now() - 1ms);
  }  // closed: the sink has the whole connection
  ASSERT_TRUE(sink.WaitForConnections(1, 10s));
  ASSERT_EQ(sink.Received(), std::vector<std::string>{"receipt"});
  EXPECT_TRUE(s.ok()) << s.message();
}

}  // namespace
}  // namespace plovex::printer
