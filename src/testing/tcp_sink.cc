#include "testing/tcp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/large_buffer.h"
#include "testing/peer_namespace.h"
#include "testing/status_printer.h"

namespace plovex::testing {
namespace {

int BindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, and getsockname tells which port it chose.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bind 127.0.0.1:0");
    abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The port is free only at the moment of return; another process may take it before the caller
// does.
int UnusedPort() {
  int port = 0;
  int fd = BindLoopback(&port);
  close(fd);
  return port;
}

TcpSink::TcpSink(Mode mode) : mode_(mode) {
  listen_fd_ = BindLoopback(&port_);
  Start();
}

TcpSink::TcpSink(const PeerNamespace& peer, Mode mode) : mode_(mode), host_(peer.peer_ip()) {
  // A socket belongs to the network namespace it was made in: a short thread enters
  // the peer's namespace, makes and binds it, and ends.
  std::thread([&] {
    int ns = open(("/var/run/netns/" + peer.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // setns with CLONE_NEWNET moves just the calling thread, so the rest of the process stays in
    // its own network namespace.
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      std::perror("setns");
      abort();
    }
    close(ns);
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (listen_fd_ < 0 || inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror(("bind " + host_).c_str());
      abort();
    }
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }).join();
  // The join above guarantees that listen_fd_ and port_ are set before they are used here.
  Start();
}

void TcpSink::Start() {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (listen(listen_fd_, 64) != 0 || stop_fd_ < 0) {
    std::perror("listen");
    abort();
  }
  thread_ = std::thread([this] { Run(); });
}

TcpSink::~TcpSink() {
  uint64_t one = 1;
  // The counter is never read back, so stop_fd_ stays readable and wakes whichever of the two
  // polls in Run() comes next.
  if (write(stop_fd_, &one, sizeof one) < 0) std::perror("eventfd write");
  thread_.join();
  // No lock is needed: the thread that fills held_ has ended.
  for (int fd : held_) close(fd);
  close(listen_fd_);
  close(stop_fd_);
}

void TcpSink::Run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    {
      std::lock_guard<std::mutex> l(mu_);
      ++accepted_;
    }
    if (mode_ == Mode::kHold) {
      std::lock_guard<std::mutex> l(mu_);
      held_.push_back(conn);
      continue;
    }
    if (mode_ == Mode::kClose) {
      close(conn);
      continue;
    }
    std::string data;
    // Status queries are answered as a ready printer of either language would, until
    // the connection carries anything else.
    StatusPrinter::QueryScanner scanner(std::nullopt);
    bool only_queries = true;
    char buf[65536];
    for (;;) {
      pollfd cfds[2] = {{conn, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(cfds, 2, -1) < 0) continue;
      if (cfds[1].revents) {
        close(conn);
        return;
      }
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      // Grown in large steps backed by huge pages: a printer takes a large job
      // without a page fault per 4 KiB, and neither should the sink that plays it.
      if (data.size() + static_cast<size_t>(n) > data.capacity()) {
        ReserveLarge(&data, std::max<size_t>(2 * data.capacity(), 1u << 20));
      }
      data.append(buf, static_cast<size_t>(n));
      if (only_queries) {
        const std::string answer = scanner.Feed(std::string_view(buf, static_cast<size_t>(n)),
                                                StatusPrinter::Condition::kHealthy);
        only_queries = scanner.rest().size() < 3;
        if (only_queries && !answer.empty() && write(conn, answer.data(), answer.size()) < 0) break;
      }
    }
    close(conn);
    std::lock_guard<std::mutex> l(mu_);
    if (scanner.heard() && scanner.rest().empty()) {
      --accepted_;  // a status query, not a job
      ++queries_;
      continue;
    }
    received_.push_back(std::move(data));
    cv_.notify_all();
  }
}

std::vector<std::string> TcpSink::Received() {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

int TcpSink::Queries() {
  std::lock_guard<std::mutex> l(mu_);
  return queries_;
}

int TcpSink::Accepted() {
  std::lock_guard<std::mutex> l(mu_);
  return accepted_;
}

bool TcpSink::WaitForConnections(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> l(mu_);
  // The condition counts finished connections, not accepted ones, and is tested before waiting, so
  // connections that ended earlier count as well.
  return cv_.wait_for(l, timeout, [&] { return received_.size() >= n; });
}

}  // namespace plovex::testing
