#include "printer/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/file_util.h"

namespace plovex::printer {
namespace {

using Clock = std::chrono::steady_clock;

// Decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<long> ParsePort(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > 1'000'000) v = 1'000'000;  // out of range anyway; avoids overflow
  }
  return negative ? -v : v;
}

bool IPv4Allowed(const uint8_t a[4]) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

// One resolved destination.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1:9100", "[::1]:9100"
};

Endpoint MakeEndpoint(int family, const void* raw, uint16_t port) {
  Endpoint e;
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&e.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, raw, 4);
    e.len = sizeof(sockaddr_in);
    inet_ntop(AF_INET, raw, buf, sizeof buf);
    e.text = std::string(buf) + ":" + std::to_string(port);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, raw, 16);
    e.len = sizeof(sockaddr_in6);
    inet_ntop(AF_INET6, raw, buf, sizeof buf);
    e.text = "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  return e;
}

std::vector<Endpoint> Endpoints(const std::string& host, uint16_t port) {
  std::vector<Endpoint> out;
  in_addr v4;
  in6_addr v6;
  if (host == "localhost") {
    inet_pton(AF_INET, "127.0.0.1", &v4);
    inet_pton(AF_INET6, "::1", &v6);
    out.push_back(MakeEndpoint(AF_INET, &v4, port));
    out.push_back(MakeEndpoint(AF_INET6, &v6, port));
  } else if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out.push_back(MakeEndpoint(AF_INET, &v4, port));
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      out.push_back(MakeEndpoint(AF_INET, &v6.s6_addr[12], port));
    } else {
      out.push_back(MakeEndpoint(AF_INET6, &v6, port));
    }
  }
  return out;
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sin6->sin6_port));
}

// An fd that becomes readable when the context ends.
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      int fd = fd_;
      callback_ = ctx.OnCancel([fd] {
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
      });
    }
  }
  ~CancelFd() {
    callback_ = Context::Callback();  // unregister before closing the fd
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  Context::Callback callback_;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

enum class Wait { kReady, kTimeout, kCancelled, kError };

// Waits for `events` on `fd` until `deadline` or the context ends.
Wait WaitFor(int fd, short events, const CancelFd& cancel, const Context& ctx,
             Clock::time_point deadline) {
  for (;;) {
    if (ctx.Done()) return Wait::kCancelled;
    auto now = Clock::now();
    if (now >= deadline) return Wait::kTimeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without an event fd (eventfd failed) the context is checked every 50 ms.
    const bool have_cancel = cancel.fd() >= 0;
    if (!have_cancel) left = std::min<long long>(left, 50);
    pollfd fds[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    int n = ::poll(fds, have_cancel ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    if (n > 0 && fds[0].revents != 0) return Wait::kReady;
  }
}

// Error for a context that ended: its own text and code.
Status ContextError(const Context& ctx, const std::string& prefix) {
  Status err = ctx.Err();
  if (err.ok()) err = Status::Error("operation was canceled", Code::kCancelled);
  return err.Wrap(prefix);
}

Result<int> DialOne(const Context& ctx, const CancelFd& cancel, const Endpoint& ep,
                    Clock::time_point deadline) {
  const std::string prefix = "dial tcp " + ep.text;
  int fd = ::socket(ep.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(prefix + ": socket: " + ErrnoText(errno));
  Socket sock(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return Status::Error(prefix + ": connect: " + ErrnoText(errno));
    }
    switch (WaitFor(fd, POLLOUT, cancel, ctx, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return Status::Error(prefix + ": i/o timeout", Code::kDeadlineExceeded);
      case Wait::kCancelled:
        return ContextError(ctx, prefix);
      case Wait::kError:
        return Status::Error(prefix + ": poll: " + ErrnoText(errno));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Status::Error(prefix + ": connect: " + ErrnoText(err));
  }
  return sock.release();
}

}  // namespace

bool allowedHost(std::string_view host_view) {
  if (host_view == "localhost") return true;
  const std::string host(host_view);
  uint8_t v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return IPv4Allowed(v4);
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;  // names, zones, junk
  const uint8_t* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return IPv4Allowed(b + 12);
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

Status PrintTCP(const Context& ctx, std::string_view address, std::string_view payload,
                const TcpLimits& limits) {
  HostPort hp;
  if (Result<HostPort> split = SplitHostPort(address); split.ok()) {
    hp = std::move(*split);
  } else if (address.find(':') != std::string_view::npos) {
    return split.status().Wrap("invalid printer address");
  } else {
    hp = HostPort{std::string(address), std::to_string(kDefaultTCPPort)};
  }
  std::optional<long> port = ParsePort(hp.port);
  if (!port || *port < 1 || *port > 65535) {
    return Status::Error("invalid printer port", Code::kInvalidArgument);
  }
  if (!allowedHost(hp.host)) {
    return Status::Error("printer host must be loopback or private network",
                         Code::kInvalidArgument);
  }

  CancelFd cancel(ctx);
  if (ctx.Done()) {
    std::string joined = hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
    return ContextError(ctx, "dial tcp " + joined + ":" + std::to_string(*port));
  }
  const auto connect_deadline = Clock::now() + limits.connect_timeout;
  // "localhost" has two addresses, tried in turn; the first failure is reported.
  Status first;
  int fd = -1;
  for (const Endpoint& ep : Endpoints(hp.host, static_cast<uint16_t>(*port))) {
    Result<int> dialled = DialOne(ctx, cancel, ep, connect_deadline);
    if (dialled.ok()) {
      fd = *dialled;
      break;
    }
    if (first.ok()) first = dialled.status();
    if (ctx.Done() || Clock::now() >= connect_deadline) break;
  }
  if (fd < 0) return first.ok() ? Status::Error("dial tcp: no address") : first;
  Socket sock(fd);

  const std::string prefix = "write tcp " + SockName(fd, false) + "->" + SockName(fd, true);
  // On a failed write the connection is reset rather than closed, so the kernel does
  // not keep feeding the rest of a payload to the printer after the call has failed
  // (a retry sends the whole payload again).
  auto fail = [fd](Status s) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return s;
  };
  const auto write_deadline = Clock::now() + limits.write_timeout;
  while (!payload.empty()) {
    ssize_t n = ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    if (n > 0) {
      payload.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(Status::Error(prefix + ": " + ErrnoText(errno)));
    }
    switch (WaitFor(fd, POLLOUT, cancel, ctx, write_deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimeout:
        return fail(Status::Error(prefix + ": i/o timeout", Code::kDeadlineExceeded));
      case Wait::kCancelled:
        return fail(ContextError(ctx, prefix));
      case Wait::kError:
        return fail(Status::Error(prefix + ": poll: " + ErrnoText(errno)));
    }
  }
  return Status::OK();
}

}  // namespace plovex::printer
