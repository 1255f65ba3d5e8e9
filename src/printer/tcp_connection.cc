#include "printer/tcp_connection.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/host_port.h"
#include "common/ip_address.h"

namespace plovex::printer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Error for a context that ended: its own text and code.
Status ContextError(const Context& ctx, const std::string& prefix) {
  Status err = ctx.Err();
  if (err.ok()) err = Status::Error("operation was canceled", Code::kCancelled);
  return err.Wrap(prefix);
}

std::string Text(const tcp::endpoint& ep) { return EndpointText(ep.address(), ep.port()); }

}  // namespace

// Every wait races a timer and the context: whichever ends first cancels the socket,
// which completes the pending operation with operation_aborted.
class TcpConnection::Impl {
 public:
  explicit Impl(const Context& ctx) : ctx_(ctx), socket_(io_), timer_(io_) {
    // Runs on the cancelling thread (or here, when already cancelled): hand the
    // work to the io_context, which owns the socket.
    on_cancel_ = ctx_.OnCancel([this] {
      asio::post(io_, [this] {
        cancelled_ = true;
        Abort();
      });
    });
  }
  ~Impl() { on_cancel_ = Context::Callback(); }  // before io_ goes away

  Status Dial(const TcpDestination& destination, const TcpGuard& guard,
              Clock::time_point deadline) {
    if (ctx_.Done()) {
      return ContextError(ctx_, "dial tcp " + JoinHostPort(destination.host, destination.port));
    }
    const std::vector<IpAddress> own_addresses = LocalAddresses();
    // "localhost" has two addresses, tried in turn; the first failure is reported.
    Status first;
    for (const IpAddress& ip : destination.addresses) {
      Status s = CheckTcpTarget(ip, destination.port, guard, own_addresses);
      if (s.ok()) s = Connect(tcp::endpoint(ip, destination.port), deadline);
      if (s.ok()) return s;
      if (first.ok()) first = s;
      if (ctx_.Done() || Clock::now() >= deadline) break;
    }
    return first.ok() ? Status::Error("dial tcp: no address", Code::kUnavailable) : first;
  }

  // On failure the connection is reset rather than closed, so the kernel does not
  // keep feeding the rest of the payload to the printer after the call has failed (a
  // retry sends the whole payload again).
  Status Write(std::string_view payload, Clock::time_point deadline) {
    const std::string prefix = "write tcp " + Ends();
    boost::system::error_code ec;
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
              [done, size = payload.size()](const boost::system::error_code& e, size_t n) {
                // Ended between two sends by an abort: not written whole.
                done(!e && n < size ? asio::error::operation_aborted : e);
              });
        },
        ec);
    Status s = Outcome(wait, ec, prefix);
    if (!s.ok()) Reset();
    return s;
  }

  Result<size_t> ReadSome(char* buffer, size_t size, Clock::time_point deadline) {
    const std::string prefix = "read tcp " + Ends();
    boost::system::error_code ec;
    size_t got = 0;
    Wait wait = Run(
        deadline,
        [&](auto done) {
          socket_.async_read_some(asio::buffer(buffer, size),
                                  [done, &got](const boost::system::error_code& e, size_t n) {
                                    got = n;
                                    done(e);
                                  });
        },
        ec);
    if (wait == Wait::kDone && ec == asio::error::eof) {
      return Status::Error(prefix + ": EOF", Code::kNotFound);
    }
    if (Status s = Outcome(wait, ec, prefix); !s.ok()) return s;
    return got;
  }

 private:
  enum class Wait { kDone, kTimeout, kCancelled };

  Status Connect(const tcp::endpoint& ep, Clock::time_point deadline) {
    const std::string prefix = "dial tcp " + Text(ep);
    boost::system::error_code ec;
    socket_.close(ec);
    socket_.open(ep.protocol(), ec);
    if (ec) return Status::Error(prefix + ": socket: " + SocketErrorText(ec));
    Wait wait = Run(
        deadline, [&](auto done) { socket_.async_connect(ep, done); }, ec);
    if (wait == Wait::kTimeout) return Status::Error(prefix + ": i/o timeout", Code::kUnavailable);
    if (wait == Wait::kCancelled) return ContextError(ctx_, prefix);
    if (ec) return Status::Error(prefix + ": connect: " + SocketErrorText(ec), Code::kUnavailable);
    return Status::OK();
  }

  Status Outcome(Wait wait, const boost::system::error_code& ec, const std::string& prefix) {
    if (wait == Wait::kTimeout)
      return Status::Error(prefix + ": i/o timeout", Code::kDeadlineExceeded);
    if (wait == Wait::kCancelled) return ContextError(ctx_, prefix);
    if (ec) return Status::Error(prefix + ": " + SocketErrorText(ec));
    return Status::OK();
  }

  // "L->R": the connection's two ends.
  std::string Ends() {
    boost::system::error_code ec;
    return Text(socket_.local_endpoint(ec)) + "->" + Text(socket_.remote_endpoint(ec));
  }

  // Starts one operation through `start(done)` and runs the io_context until it has
  // completed, the deadline has passed or the context has ended. An operation that
  // succeeded is done even when the deadline or the cancellation came in the same
  // turn of the loop (their handlers may run after its own): a write that went out
  // whole is not reported failed, to be sent again.
  template <typename Start>
  Wait Run(Clock::time_point deadline, Start start, boost::system::error_code& result) {
    if (cancelled_ || ctx_.Done()) return Wait::kCancelled;
    aborted_ = false;
    bool timed_out = false;
    bool succeeded = false;
    timer_.expires_at(deadline);
    timer_.async_wait([this, &timed_out](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the operation finished first
      timed_out = true;
      Abort();
    });
    start([this, &result, &succeeded](const boost::system::error_code& ec) {
      result = ec;
      succeeded = !ec;
      timer_.cancel();
    });
    io_.restart();
    io_.run();
    if (succeeded) return Wait::kDone;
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

TcpConnection::TcpConnection(const Context& ctx) : impl_(std::make_unique<Impl>(ctx)) {}
TcpConnection::~TcpConnection() = default;

Status TcpConnection::Dial(const TcpDestination& destination, const TcpGuard& guard,
                           Clock::time_point deadline) {
  return impl_->Dial(destination, guard, deadline);
}

Status TcpConnection::Write(std::string_view bytes, Clock::time_point deadline) {
  return impl_->Write(bytes, deadline);
}

Result<size_t> TcpConnection::ReadSome(char* buffer, size_t size, Clock::time_point deadline) {
  return impl_->ReadSome(buffer, size, deadline);
}

}  // namespace plovex::printer
