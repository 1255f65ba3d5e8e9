#include "printer/tcp.h"

#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/host_port.h"
#include "common/ip_address.h"

namespace plovex::printer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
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

// The addresses to dial for an allowed host: "localhost" is 127.0.0.1 then ::1; an
// IPv4-mapped address is dialled as IPv4.
std::vector<IpAddress> Addresses(const std::string& host) {
  if (host == "localhost") {
    return {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  std::optional<IpAddress> address = ParseIpLiteral(host);
  if (!address) return {};
  return {Unmapped(*address)};
}

// Error for a context that ended: its own text and code.
Status ContextError(const Context& ctx, const std::string& prefix) {
  Status err = ctx.Err();
  if (err.ok()) err = Status::Error("operation was canceled", Code::kCancelled);
  return err.Wrap(prefix);
}

// One connection attempt and its write, run on a private io_context on the calling
// thread. Every wait races a timer and the context: whichever ends first closes the
// socket, which completes the pending operation with operation_aborted.
class Attempt {
 public:
  explicit Attempt(const Context& ctx) : ctx_(ctx), socket_(io_), timer_(io_) {
    // Runs on the cancelling thread (or here, when already cancelled): hand the
    // work to the io_context, which owns the socket.
    on_cancel_ = ctx_.OnCancel([this] {
      asio::post(io_, [this] {
        cancelled_ = true;
        Abort();
      });
    });
  }
  ~Attempt() { on_cancel_ = Context::Callback(); }  // before io_ goes away

  // Connects to `ep` before `deadline`.
  Status Connect(const tcp::endpoint& ep, Clock::time_point deadline) {
    const std::string prefix = "dial tcp " + EndpointText(ep.address(), ep.port());
    boost::system::error_code ec;
    socket_.close(ec);
    socket_.open(ep.protocol(), ec);
    if (ec) return Status::Error(prefix + ": socket: " + SocketErrorText(ec));
    Wait wait = Run(
        deadline, [&](auto done) { socket_.async_connect(ep, done); }, ec);
    if (wait == Wait::kTimeout) {
      return Status::Error(prefix + ": i/o timeout", Code::kDeadlineExceeded);
    }
    if (wait == Wait::kCancelled) return ContextError(ctx_, prefix);
    if (ec) return Status::Error(prefix + ": connect: " + SocketErrorText(ec));
    return Status::OK();
  }

  // Writes all of `payload` before `deadline`. On failure the connection is reset
  // rather than closed, so the kernel does not keep feeding the rest of the payload
  // to the printer after the call has failed (a retry sends the whole payload again).
  Status Write(std::string_view payload, Clock::time_point deadline) {
    boost::system::error_code ec;
    const std::string prefix =
        "write tcp " + Text(socket_.local_endpoint(ec)) + "->" + Text(socket_.remote_endpoint(ec));
    Wait wait = Run(
        deadline,
        [&](auto done) {
          // Up to 4 MiB per send: asio's usual 64 KiB makes a 16 MiB job 256 sends.
          // The condition also ends the write between two sends once aborted: a
          // send that completed at once is queued as a completion, not waiting on
          // the socket, so cancelling the socket does not reach the send after it.
          asio::async_write(
              socket_, asio::buffer(payload.data(), payload.size()),
              [this](const boost::system::error_code& e, size_t) -> size_t {
                return e || aborted_ ? 0 : size_t{4} << 20;
              },
              [done](const boost::system::error_code& e, size_t) { done(e); });
        },
        ec);
    Status s;
    if (wait == Wait::kTimeout) {
      s = Status::Error(prefix + ": i/o timeout", Code::kDeadlineExceeded);
    } else if (wait == Wait::kCancelled) {
      s = ContextError(ctx_, prefix);
    } else if (ec) {
      s = Status::Error(prefix + ": " + SocketErrorText(ec));
    }
    if (!s.ok()) Reset();
    return s;
  }

 private:
  enum class Wait { kDone, kTimeout, kCancelled };

  static std::string Text(const tcp::endpoint& ep) { return EndpointText(ep.address(), ep.port()); }

  // Starts one operation through `start(done)` and runs the io_context until it has
  // completed, the deadline has passed or the context has ended.
  template <typename Start>
  Wait Run(Clock::time_point deadline, Start start, boost::system::error_code& result) {
    if (cancelled_ || ctx_.Done()) return Wait::kCancelled;
    aborted_ = false;
    bool timed_out = false;
    timer_.expires_at(deadline);
    timer_.async_wait([this, &timed_out](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the operation finished first
      timed_out = true;
      Abort();
    });
    start([this, &result](const boost::system::error_code& ec) {
      result = ec;
      timer_.cancel();
    });
    io_.restart();
    io_.run();
    if (cancelled_) return Wait::kCancelled;
    if (timed_out) return Wait::kTimeout;
    return Wait::kDone;
  }

  // Ends the pending operation (it completes with operation_aborted).
  void Abort() {
    aborted_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    timer_.cancel();
  }

  void Reset() {
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  const Context& ctx_;
  asio::io_context io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  bool cancelled_ = false;  // touched only on the thread running io_
  bool aborted_ = false;    // the pending operation was aborted; same thread
  Context::Callback on_cancel_;
};

}  // namespace

bool AllowedHost(std::string_view host) {
  if (host == "localhost") return true;
  std::optional<IpAddress> address = ParseIpLiteral(host);
  return address && (IsLoopback(*address) || IsPrivate(*address) || IsLinkLocal(*address));
}

Result<TcpDestination> ParseTcpDestination(std::string_view address) {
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
  if (!AllowedHost(hp.host)) {
    return Status::Error("printer host must be loopback or private network",
                         Code::kInvalidArgument);
  }
  TcpDestination destination;
  destination.addresses = Addresses(hp.host);
  destination.host = std::move(hp.host);
  destination.port = static_cast<uint16_t>(*port);
  return destination;
}

Status PrintTCP(const Context& ctx, std::string_view address, std::string_view payload,
                const TcpLimits& limits, const TcpGuard& guard) {
  Result<TcpDestination> destination = ParseTcpDestination(address);
  if (!destination.ok()) return destination.status();
  const TcpDestination& hp = *destination;
  if (ctx.Done()) {
    return ContextError(ctx, "dial tcp " + JoinHostPort(hp.host, hp.port));
  }

  // The target rules are applied to each address as it is dialled, with this
  // computer's addresses as they are now.
  const std::vector<IpAddress> own_addresses = LocalAddresses();
  Attempt attempt(ctx);
  const auto connect_deadline = Clock::now() + limits.connect_timeout;
  // "localhost" has two addresses, tried in turn; the first failure is reported.
  Status first;
  bool connected = false;
  for (const IpAddress& ip : hp.addresses) {
    Status s = CheckTcpTarget(ip, hp.port, guard, own_addresses);
    if (s.ok()) s = attempt.Connect(tcp::endpoint(ip, hp.port), connect_deadline);
    if (s.ok()) {
      connected = true;
      break;
    }
    if (first.ok()) first = s;
    if (ctx.Done() || Clock::now() >= connect_deadline) break;
  }
  if (!connected) return first.ok() ? Status::Error("dial tcp: no address") : first;
  return attempt.Write(payload, Clock::now() + limits.write_timeout);
}

}  // namespace plovex::printer
