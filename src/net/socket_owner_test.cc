/*
 * Checks the socket owner lookups against real loopback connections and listeners. Sockets of the
 * test's own process must answer its effective user id, and those of a forked child that has
 * switched user must answer the child's. Ports are picked by the kernel, and cases the machine
 * cannot run (no owner lookup, no IPv6, no root) are skipped.
 */
#include "net/socket_owner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

namespace plovex::net {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

constexpr uid_t kOtherUid = 65534;  // nobody

// The parameter is the loopback address to test, as text. A skip in SetUp keeps the test body from
// running.
class SocketOwnerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!kSocketOwnerKnown) GTEST_SKIP() << "socket owners are not known on this system";
  }
  asio::io_context io_;
};

// A connection we make ourselves: both ends answer our own user id.
TEST_P(SocketOwnerTest, OwnConnection) {
  const auto address = asio::ip::make_address(GetParam());
  boost::system::error_code ec;
  Tcp::acceptor acceptor(io_);
  // Opening and binding report through ec instead of throwing, so a machine without this address
  // family skips the test.
  acceptor.open(Tcp::endpoint(address, 0).protocol(), ec);
  if (!ec) acceptor.bind(Tcp::endpoint(address, 0), ec);
  if (ec) GTEST_SKIP() << GetParam() << " cannot be bound here";
  acceptor.listen();
  Tcp::socket client(io_);
  client.connect(acceptor.local_endpoint());
  Tcp::socket served = acceptor.accept();

  // The remote endpoint of the served socket is the client's own end, so this asks for the owner
  // of the client socket.
  auto owner = TcpPeerOwner(served.remote_endpoint(), served.local_endpoint());
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_EQ(*owner, geteuid());

  // A four-tuple nobody uses is not found.
  auto missing = TcpPeerOwner(Tcp::endpoint(address, 1), served.local_endpoint());
  EXPECT_FALSE(missing.ok());
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerTest, ::testing::Values("127.0.0.1", "::1"));

// A dual-stack listener reports IPv4 peers as IPv4-mapped addresses.
TEST(SocketOwner, MappedPeerOfDualStackListener) {
  if (!kSocketOwnerKnown) GTEST_SKIP();
  asio::io_context io;
  boost::system::error_code ec;
  Tcp::acceptor acceptor(io);
  acceptor.open(Tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6";
  // Set before bind, so that the IPv6 socket also takes IPv4 connections.
  acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind(Tcp::endpoint(Tcp::v6(), 0));
  acceptor.listen();
  Tcp::socket client(io);
  client.connect(
      Tcp::endpoint(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()));
  Tcp::socket served = acceptor.accept();
  ASSERT_TRUE(served.remote_endpoint().address().to_v6().is_v4_mapped());
  auto owner = TcpPeerOwner(served.remote_endpoint(), served.local_endpoint());
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_EQ(*owner, geteuid());

  // This listener is bound to ::, so it is found in the IPv6 dump as a wildcard match.
  auto listener = TcpListenerOwner(acceptor.local_endpoint().port());
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  EXPECT_EQ(*listener, geteuid());
}

// Runs `child` in a forked process that has become the user kOtherUid; the child
// writes one byte to `ready` when it is set up and then waits for the parent to
// close `done`.
pid_t ForkAsOther(const std::function<void()>& child, int* ready_fd, int* done_fd) {
  int ready[2], done[2];
  if (pipe(ready) != 0 || pipe(done) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // If the child kept its copy of this write end, its read below would never see the end of the
    // pipe.
    close(done[1]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(3);
    child();
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(4);
    // Blocks until the parent closes its end and read returns 0. Until then the sockets opened by
    // `child` stay open for the lookups.
    while (read(done[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early gives the parent an end of file instead
  // of an endless wait.
  close(ready[1]);
  close(done[0]);
  *ready_fd = ready[0];
  *done_fd = done[1];
  return pid;
}

// The peer's end belongs to another user: its user id, not ours, is answered; and a
// port that other user listens on answers that user.
TEST(SocketOwner, OtherUsersSockets) {
  if (!kSocketOwnerKnown) GTEST_SKIP();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();

  // The child connects to our listener and listens on a port of its own.
  int listen_port_pipe[2];
  // Created before the fork so that the child inherits the write end and can report its port.
  ASSERT_EQ(pipe(listen_port_pipe), 0);
  int ready = -1, done = -1;
  pid_t pid = ForkAsOther(
      [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Succeeds before the parent calls accept, since the listener's queue completes the
        // handshake.
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(5);
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t len = sizeof any;
        // The zeroed address and port mean any interface and a port chosen by the kernel, which
        // getsockname then reads back.
        if (bind(lfd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
          _exit(6);
        }
        uint16_t p = ntohs(any.sin_port);
        if (write(listen_port_pipe[1], &p, sizeof p) != sizeof p) _exit(7);
      },
      &ready, &done);
  ASSERT_GT(pid, 0);
  close(listen_port_pipe[1]);
  char c;
  ASSERT_EQ(read(ready, &c, 1), 1) << "the child could not set up";
  uint16_t child_port = 0;
  ASSERT_EQ(read(listen_port_pipe[0], &child_port, sizeof child_port),
            static_cast<ssize_t>(sizeof child_port));

  Tcp::socket served = acceptor.accept();
  auto owner = TcpPeerOwner(served.remote_endpoint(), served.local_endpoint());
  auto listener = TcpListenerOwner(child_port);
  auto own_listener = TcpListenerOwner(port);
  // Closed only after the three lookups, because it lets the child exit, and its sockets go with
  // it.
  close(done);
  int status = 0;
  // The child is reaped before the checks below, so a failing ASSERT does not leave it behind.
  waitpid(pid, &status, 0);
  close(ready);
  close(listen_port_pipe[0]);

  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_EQ(*owner, kOtherUid);
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  EXPECT_EQ(*listener, kOtherUid);
  ASSERT_TRUE(own_listener.ok()) << own_listener.status().message();
  EXPECT_EQ(*own_listener, geteuid());
  // The set-up steps exit with distinct codes from 3 to 7; 0 means the child got through all of
  // them.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SocketOwner, NothingListening) {
  if (!kSocketOwnerKnown) GTEST_SKIP();
  asio::io_context io;
  uint16_t port;
  {
    // Borrows a port from the kernel; the acceptor closes at the end of the block, leaving a port
    // number without its listener.
    Tcp::acceptor probe(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  EXPECT_FALSE(TcpListenerOwner(port).ok());
}

}  // namespace
}  // namespace plovex::net
