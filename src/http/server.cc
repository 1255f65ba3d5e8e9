#include "http/server.h"

#include <atomic>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <openssl/ssl.h>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/file_util.h"
#include "common/host_port.h"
#include "common/ip_address.h"
#include "common/large_buffer.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "common/time_format.h"
#include "http/stream.h"
#include "lan/tls_policy.h"
#include "net/neighbor_table.h"
#include "net/socket_owner.h"

namespace plovex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

constexpr auto kLingerTime = std::chrono::seconds(2);

// The server side of TLS: the LAN policy (1.2 with AEAD suites, or 1.3), one
// certificate for every connection.
Result<asio::ssl::context> NewTlsContext(const TlsIdentity& identity) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                  ec);
  if (!ec) {
    if (Status st = lan::ApplyServerTlsPolicy(ctx.native_handle()); !st.ok()) return st;
  }
  if (!ec) ctx.use_certificate_chain(asio::buffer(identity.cert_pem), ec);
  if (ec) return Status::Error("tls: certificate: " + SocketErrorText(ec));
  ctx.use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem, ec);
  if (ec) return Status::Error("tls: private key: " + SocketErrorText(ec));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Status::Error("tls: private key does not match the certificate");
  }
  return ctx;
}

}  // namespace

// What the server knows of a connection's peer, fixed when it is accepted.
struct PeerInfo {
  std::string remote;  // "127.0.0.1:5000", as requests report it
  PeerUser user = PeerUser::kUnknown;
  std::optional<uint32_t> uid;
  // Counted against the share of connections of peers that are not this computer's
  // own user: LAN peers, and loopback peers of another user account.
  bool lan = false;
  std::string key;  // the per-peer bound's key of a `lan` peer
};

// What the server needs of a connection, whatever its stream.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Graceful shutdown: closes the connection if it is waiting for a request, and ends
  // its stream (stream.h) if it is writing one.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
};

// Since when a connection has been waiting for a request (steady clock ticks), or 0
// while a request is read, handled or answered. Written by the connection, read by
// the server when it looks for the longest-idle LAN connection.
using IdleMark = std::atomic<int64_t>;

int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

class HttpServer::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)),
        options_(options),
        iocs_(MakeContexts(options.io_threads)),
        workers_(static_cast<std::size_t>(std::max(1, options.worker_threads))) {
    for (auto& ioc : iocs_) work_.push_back(asio::make_work_guard(*ioc));
  }

  ~Impl() {
    Shutdown(std::chrono::steady_clock::now()).IgnoreError();
    workers_.join();
    for (auto& t : io_threads_) t.join();
  }

  Status Listen(const std::string& address);
  std::vector<std::string> addresses() const { return addresses_; }
  Status Serve();
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  int port() const { return port_.load(); }

  // Called by sessions.
  void SessionEnded(uint64_t id);
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  const Handler& handler() const { return handler_; }
  const ServerOptions& options() const { return options_; }
  asio::thread_pool& workers() { return workers_; }

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  // One context per I/O thread, each run by that thread alone: a connection lives on
  // one context, and no I/O event wakes or locks against another thread.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < std::max(1, count); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }
  // One listening socket, used on its own strand only.
  struct Acceptor {
    explicit Acceptor(asio::io_context& ioc)
        : socket(asio::make_strand(ioc)), retry_timer(socket.get_executor()) {}
    Tcp::acceptor socket;
    asio::steady_timer retry_timer;
  };

  // The context of the next connection, round robin (acceptors on several strands
  // take turns).
  asio::io_context& NextContext() { return *iocs_[next_context_++ % iocs_.size()]; }

  void DoAccept(Acceptor* acceptor);
  void OnAccept(Acceptor* acceptor, boost::system::error_code ec, Tcp::socket socket);
  std::shared_ptr<SessionBase> NewSession(Tcp::socket socket, uint64_t id, PeerInfo peer,
                                          std::shared_ptr<IdleMark> idle);
  PeerInfo Identify(const Tcp::socket& socket, const Tcp::endpoint& remote);
  // Makes room for a LAN connection of `peer` when the bounds are reached: takes the
  // longest-idle LAN connection (of `peer` itself when only its own bound is
  // reached) off the books and returns it to be closed. Null when none is idle.
  std::shared_ptr<SessionBase> TakeIdleLanLocked(const std::string* peer)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::vector<std::shared_ptr<SessionBase>> SnapshotSessions();

  const Handler handler_;
  const ServerOptions options_;
  const std::vector<std::unique_ptr<asio::io_context>> iocs_;
  void ClearWork() LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    work_.clear();  // the I/O threads end once nothing is left to do
  }
  // Added by Listen before Serve, fixed afterwards.
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  std::vector<std::string> addresses_;  // the bound endpoints, in Listen order
  std::atomic<std::size_t> next_context_{0};
  asio::thread_pool workers_;
  std::optional<asio::ssl::context> tls_;  // set by Listen when options_.tls is set
  std::vector<std::thread> io_threads_;
  std::atomic<int> port_{0};
  std::atomic<bool> closing_{false};  // mirrors closed_ for the per-request check
  net::NeighborTable neighbors_;      // LAN devices by link-layer address

  Mutex mu_;
  CondVar cv_;  // signalled when closed_ is set or a session ends
  bool serving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // The acceptors that stopped accepting at the connection bound.
  std::vector<Acceptor*> paused_ GUARDED_BY(mu_);
  uint64_t next_session_id_ GUARDED_BY(mu_) = 0;
  struct SessionEntry {
    std::weak_ptr<SessionBase> session;
    // The bound's key of a LAN peer (PeerInfo::key); empty otherwise, and once the
    // connection was taken off the books to make room (it is closing).
    std::string peer;
    std::shared_ptr<IdleMark> idle;
  };
  std::map<uint64_t, SessionEntry> sessions_ GUARDED_BY(mu_);
  std::map<std::string, std::size_t> per_peer_ GUARDED_BY(mu_);  // non-loopback peers
  std::size_t remote_sessions_ GUARDED_BY(mu_) = 0;              // sum of per_peer_
  std::vector<WorkGuard> work_ GUARDED_BY(mu_);                  // emptied by Shutdown
  // One per acceptor, set by the first Shutdown.
  std::vector<std::shared_future<void>> acceptors_closed_ GUARDED_BY(mu_);
};

// One connection over `Stream`: beast::tcp_stream for plain HTTP, or an SSL stream
// over it. Every member is used on the connection's strand only.
template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // `tls` is used by TLS sessions only.
  Session(HttpServer::Impl* server, uint64_t id, PeerInfo peer, std::shared_ptr<IdleMark> idle,
          Tcp::socket socket, asio::ssl::context* tls)
      : server_(server),
        stream_(MakeStream(std::move(socket), tls)),
        id_(id),
        peer_(std::move(peer)),
        idle_since_(std::move(idle)) {}
  ~Session() override {
    // A stream whose connection is gone has ended, whatever else happened.
    if (body_stream_) body_stream_->Finish();
    server_->SessionEnded(id_);
  }

  void Start() override {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        self->Handshake();
      } else {
        self->ReadHeader();
      }
    });
  }
  void BeginShutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) return self->Close();
      // A stream gets its owner's last chunk, is written out and ends; a write that
      // waits for its reader gets the linger time only.
      if (self->body_stream_ && self->streaming_) {
        self->body_stream_->Shutdown();
        if (self->stream_writing_) self->ArmStreamTimer(kLingerTime);
      }
    });
  }
  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Close(); });
  }

 private:
  static Stream MakeStream(Tcp::socket socket, asio::ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), *tls);
    } else {
      (void)tls;
      return Stream(std::move(socket));
    }
  }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // One header time-out covers the handshake and the first request's header.
  void Handshake() {
    Lowest().expires_after(server_->options().header_timeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) return self->Close();
                              self->ReadHeader(/*restart_timer=*/false);
                            });
  }

  void ReadHeader(bool restart_timer = true) {
    idle_ = true;
    idle_since_->store(NowTicks(), std::memory_order_relaxed);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options().header_limit));
    // The body limit is the route's, known once the header is routed.
    parser_->body_limit(boost::none);
    if (restart_timer) {
      // A LAN connection waits for its next request a short while only: its slot is
      // worth more to the next device.
      const ServerOptions& o = server_->options();
      Lowest().expires_after(peer_.lan ? std::min(o.header_timeout, o.lan_idle_timeout)
                                       : o.header_timeout);
    }
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->OnHeader(ec);
                             });
  }

  // Errors of the request's own syntax (header or chunked body) are answered 400;
  // anything else (peer gone, time-out, shutdown) closes the connection.
  void FailRead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      WriteError(431, "431 Request Header Fields Too Large");
    } else if (ec.category() == beast::error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      WriteError(400, "400 Bad Request");
    } else {
      Close();
    }
  }

  // The header is complete: the request is routed (guards included) before any
  // byte of its body is read, so a refused request never costs its body.
  void OnHeader(beast::error_code ec) {
    idle_ = false;
    idle_since_->store(0, std::memory_order_relaxed);
    Lowest().expires_never();
    if (ec) return FailRead(ec);

    const auto& msg = parser_->get();
    req_ = std::make_shared<Request>();
    req_->method = std::string(msg.method_string());
    req_->target = std::string(msg.target());
    size_t q = req_->target.find('?');
    req_->path = req_->target.substr(0, q);
    if (q != std::string::npos) req_->query = req_->target.substr(q + 1);
    for (const auto& field : msg) {
      req_->headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req_->remote_addr = peer_.remote;
    req_->peer_user = peer_.user;
    req_->peer_uid = peer_.uid;
    req_->peer_id = peer_.key;
    req_->tls = kTls;
    req_->local_port = server_->port();
    keep_alive_ = msg.keep_alive();
    http10_ = msg.version() == 10;
    head_ = req_->method == "HEAD";

    // Routing, guards and CORS run once, here on the I/O thread; only the step they
    // return may run on a worker.
    res_ = std::make_shared<Response>();
    next_ = Next();
    if (!Guarded([&] { next_ = server_->handler()(*req_, *res_); }, *res_) || !next_) {
      // Answered without the body: it is not read, so the connection cannot go on.
      if (!parser_->is_done()) keep_alive_ = false;
      return Write(std::move(*res_));
    }
    if (parser_->is_done()) return Run();

    const std::size_t server_limit = server_->options().body_limit;
    const std::size_t limit = next_.body_limit == kServerBodyLimit
                                  ? server_limit
                                  : std::min(next_.body_limit, server_limit);
    if (auto length = parser_->content_length(); length && *length > limit) {
      // Declared too large: refused without reading a byte of it.
      req_->body_too_large = true;
      return Run();
    }
    parser_->body_limit(limit);
    // A declared body is written once into room for all of it, given huge pages
    // before its first byte arrives.
    if (const auto length = parser_->content_length()) {
      ReserveLarge(&parser_->get().body(), static_cast<std::size_t>(*length));
    }
    // Reads go as far as the buffer's free space: make room for large pieces, or a big
    // body arrives a few hundred bytes per read.
    constexpr std::size_t kBodyReadSize = 64 * 1024;
    const auto declared = parser_->content_length();
    buffer_.reserve(declared ? std::min<std::size_t>(*declared, kBodyReadSize) : kBodyReadSize);
    body_start_ = std::chrono::steady_clock::now();
    body_bytes_ = 0;
    if (beast::iequals(msg[bhttp::field::expect], "100-continue")) {
      auto cont =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      Lowest().expires_after(server_->options().write_timeout);
      bhttp::async_write(
          stream_, *cont,
          [self = this->shared_from_this(), cont](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->ReadBody();
          });
      return;
    }
    ReadBody();
  }

  // Reads the body piece by piece: every read must bring data within the body read
  // time-out, and once the grace period is over the body must have arrived at the
  // minimum average rate, so a peer cannot hold a connection by trickling.
  void ReadBody() {
    const ServerOptions& o = server_->options();
    Lowest().expires_after(o.body_read_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                             self->OnBody(ec, n);
                           });
  }

  void OnBody(beast::error_code ec, std::size_t n) {
    Lowest().expires_never();
    if (ec == bhttp::error::body_limit) {
      req_->body_too_large = true;
      return Run();
    }
    if (ec) return FailRead(ec);
    if (parser_->is_done()) {
      req_->body = std::move(parser_->get().body());
      return Run();
    }
    body_bytes_ += n;
    const ServerOptions& o = server_->options();
    const auto elapsed = std::chrono::steady_clock::now() - body_start_;
    if (elapsed > o.body_rate_grace) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      if (static_cast<double>(body_bytes_) < seconds * static_cast<double>(o.min_body_rate)) {
        return Close();  // too slow: the peer gets nothing more from us
      }
    }
    ReadBody();
  }

  // Runs the routed step with the request as read.
  void Run() {
    auto req = std::move(req_);
    auto res = std::move(res_);
    Next next = std::move(next_);
    next_ = Next();
    parser_.reset();
    if (req->body_too_large) {
      // The rest of the body is not read: the connection ends after the answer.
      keep_alive_ = false;
      res->close = true;
    }
    if (next.exec == Exec::kWorker) {
      auto work = asio::make_work_guard(stream_.get_executor());
      asio::post(server_->workers(), [self = this->shared_from_this(), req, res,
                                      fn = std::move(next.fn), work]() mutable {
        Guarded([&] { fn(*req, *res); }, *res);
        asio::post(self->stream_.get_executor(),
                   [self, res, work = std::move(work)] { self->Write(std::move(*res)); });
      });
      return;
    }
    Guarded([&] { next.fn(*req, *res); }, *res);
    Write(std::move(*res));
  }

  // Runs `fn`; a handler that throws gets a plain 500 and the connection closes.
  template <typename Fn>
  static bool Guarded(Fn&& fn, Response& res) {
    try {
      fn();
      return true;
    } catch (...) {
      res = Response();
      res.SetText(500, "500 Internal Server Error");
      res.close = true;
      return false;
    }
  }

  void WriteError(int status, std::string_view text) {
    Response res;
    res.SetText(status, text);
    keep_alive_ = false;
    head_ = false;
    Write(std::move(res));
  }

  // The status line, the response's fields and "Date", into `out` (cleared first).
  static void StartHead(const Response& res, std::string& out) {
    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(res.status));
    out += reason.empty() ? std::string_view("Unknown") : reason;
    out += "\r\n";
    for (const auto& [name, value] : res.headers.fields()) AppendField(out, name, value);
    AppendField(out, "Date", CurrentHttpDate());
  }

  // Serializes the response into one buffer of the connection and writes it.
  void Write(Response res) {
    if (res.stream) return WriteStreamHeader(std::move(res));
    const bool keep_alive = keep_alive_ && !res.close && !server_->closing();
    const bool no_body =
        res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    std::string& out = out_;
    StartHead(res, out);
    if (!no_body) AppendField(out, "Content-Length", std::to_string(res.body.size()));
    if (!keep_alive) {
      AppendField(out, "Connection", "close");
    } else if (http10_) {
      AppendField(out, "Connection", "keep-alive");
    }
    out += "\r\n";
    if (!no_body && !head_) out += res.body;
    asio::async_write(stream_, asio::buffer(out), WhileTheReaderTakes(),
                      [self = this->shared_from_this(), keep_alive](
                          beast::error_code ec, std::size_t) { self->OnWrite(ec, keep_alive); });
  }

  // The completion condition of an answer's write: before each piece goes out, the
  // reader is given another `write_timeout` to take it.
  auto WhileTheReaderTakes() {
    return [self = this->shared_from_this()](const beast::error_code& ec,
                                             std::size_t transferred) -> std::size_t {
      if (!ec) self->Lowest().expires_after(self->server_->options().write_timeout);
      return asio::transfer_all()(ec, transferred);
    };
  }

  // "Name: value\r\n"; line breaks in a value are written as spaces so that no
  // handler can split the header.
  static void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    size_t start = out.size();
    out += value;
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
  }

  void OnWrite(beast::error_code ec, bool keep_alive) {
    if (ec) return Close();
    if (!keep_alive || server_->closing()) return Linger();
    ReadHeader();
  }

  // Closes our side for writing and reads whatever the client still sends for a
  // short while, so that a client that is still sending a body it was refused sees
  // the answer instead of a reset.
  void Linger() {
    beast::error_code ignored;
    Lowest().socket().shutdown(Tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(kLingerTime);
    DrainSome();
  }
  void DrainSome() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              self->DrainSome();
                            });
  }

  // The header of a streamed answer: no Content-Length, and the connection closes after
  // the stream (its end is the body's end).
  void WriteStreamHeader(Response res) {
    body_stream_ = std::move(res.stream);
    keep_alive_ = false;
    std::string& out = out_;
    StartHead(res, out);
    AppendField(out, "Connection", "close");
    out += "\r\n";
    asio::async_write(stream_, asio::buffer(out), WhileTheReaderTakes(),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnStreamHeader(ec);
                      });
  }

  void OnStreamHeader(beast::error_code ec) {
    if (ec || head_) {
      body_stream_->Finish();
      return ec ? Close() : Linger();
    }
    streaming_ = true;
    stream_timer_.emplace(stream_.get_executor());
    // No time-out applies to the stream's reads, and writes have their own.
    Lowest().expires_never();
    StreamRead();
    std::weak_ptr<Session> weak = this->shared_from_this();
    body_stream_->Attach([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self] { self->Pump(); });
      }
    });
    if (server_->closing()) body_stream_->Shutdown();
  }

  // The peer sends nothing on a stream; reading finds out at once when it goes away.
  void StreamRead() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                self->body_stream_->Finish();
                                return self->Close();
                              }
                              self->StreamRead();
                            });
  }

  // Writes what the stream has queued, one write at a time.
  void Pump() {
    if (stream_finished_) return;
    if (stream_writing_) {
      // Cut while a write waits for the reader: the write is abandoned.
      if (body_stream_->cut()) {
        stream_finished_ = true;
        body_stream_->Finish();
        Close();
      }
      return;
    }
    std::vector<std::string> chunks;
    const http::Stream::State state = body_stream_->Take(&chunks);
    if (state == http::Stream::State::kCut) {
      stream_finished_ = true;
      body_stream_->Finish();
      return Close();
    }
    if (!chunks.empty()) {
      stream_out_ = std::move(chunks);
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(stream_out_.size());
      for (const std::string& chunk : stream_out_) buffers.push_back(asio::buffer(chunk));
      stream_writing_ = true;
      // A reader that takes no bytes for this long is cut; at a stop the last bytes get
      // the linger time only.
      auto timeout = server_->options().stream_write_timeout;
      if (server_->closing()) timeout = std::min<decltype(timeout)>(timeout, kLingerTime);
      ArmStreamTimer(timeout);
      asio::async_write(stream_, buffers,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                          self->OnStreamWrite(ec, n);
                        });
      return;
    }
    if (state == http::Stream::State::kClosing) {
      // Written out: the stream ends and the connection with it. The peer sends
      // nothing that could still arrive unread (the reads above take it), so closing
      // now delivers every byte written.
      stream_finished_ = true;
      body_stream_->Finish();
      Close();
    }
  }

  // The write under way is given up (the connection closed) after `timeout`.
  void ArmStreamTimer(std::chrono::steady_clock::duration timeout) {
    stream_timer_->expires_after(timeout);
    stream_timer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->Close();
    });
  }

  void OnStreamWrite(beast::error_code ec, std::size_t n) {
    stream_writing_ = false;
    stream_timer_->cancel();
    body_stream_->Written(n);
    stream_out_.clear();
    if (ec) {
      stream_finished_ = true;
      body_stream_->Finish();
      return Close();
    }
    Pump();
  }

  void Close() {
    if (stream_timer_) stream_timer_->cancel();
    beast::error_code ignored;
    Lowest().socket().shutdown(Tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  HttpServer::Impl* const server_;
  Stream stream_;
  const uint64_t id_;
  const PeerInfo peer_;
  const std::shared_ptr<IdleMark> idle_since_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::array<char, 16 * 1024> drain_{};
  // The request being read (between its header and its step).
  std::shared_ptr<Request> req_;
  std::shared_ptr<Response> res_;
  Next next_;
  std::chrono::steady_clock::time_point body_start_;
  std::size_t body_bytes_ = 0;
  bool idle_ = true;
  std::string out_;  // the response being written
  // A streamed answer (stream.h), once its response is written.
  std::shared_ptr<http::Stream> body_stream_;
  bool streaming_ = false;                          // its header is written; chunks follow
  bool stream_writing_ = false;                     // a write of chunks is under way
  bool stream_finished_ = false;                    // nothing more is written
  std::vector<std::string> stream_out_;             // the chunks being written
  std::optional<asio::steady_timer> stream_timer_;  // write time-out
  bool keep_alive_ = false;
  bool http10_ = false;
  bool head_ = false;
};

Status HttpServer::Impl::Listen(const std::string& address) {
  auto fail = [&](std::string_view what, const boost::system::error_code& ec) {
    return Status::Error("listen tcp " + address + ": " + std::string(what) +
                             (what.empty() ? "" : ": ") + SocketErrorText(ec),
                         ec == asio::error::address_in_use ? Code::kAlreadyExists : Code::kUnknown);
  };
  std::string host, port_text;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Status::Error("listen tcp " + address + ": missing port in address");
  host = address.substr(0, colon);
  port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) return Status::Error("listen tcp " + address + ": unknown port");
  if (options_.tls && !tls_) {
    auto ctx = NewTlsContext(*options_.tls);
    if (!ctx.ok()) return ctx.status();
    tls_.emplace(std::move(*ctx));
  }

  boost::system::error_code ec;
  std::vector<Tcp::endpoint> candidates;
  bool wildcard = IsWildcardHost(host);
  if (wildcard) {
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, port);
    } else {
      Tcp::resolver resolver(*iocs_[0]);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return fail("", ec);
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4())
          candidates.insert(candidates.begin(), r.endpoint());
        else
          candidates.push_back(r.endpoint());
      }
      if (candidates.empty())
        return Status::Error("listen tcp " + address + ": no suitable address found");
      candidates.resize(1);
    }
  }

  auto acceptor = std::make_unique<Acceptor>(*iocs_[0]);
  Tcp::acceptor& socket = acceptor->socket;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    socket.open(ep.protocol(), ec);
    if (ec) {
      if (wildcard && i + 1 < candidates.size()) continue;  // no IPv6 here
      return fail("socket", ec);
    }
    if (ep.address().is_v6() && wildcard) socket.set_option(asio::ip::v6_only(false), ec);
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    socket.bind(ep, ec);
    if (ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return fail("bind", ec);
    }
    socket.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return fail("listen", ec);
    }
    const Tcp::endpoint bound = socket.local_endpoint(ec);
    if (acceptors_.empty()) port_ = bound.port();
    addresses_.push_back(EndpointText(bound.address(), bound.port()));
    acceptors_.push_back(std::move(acceptor));
    return Status::OK();
  }
  return Status::Error("listen tcp " + address + ": no suitable address found");
}

Status HttpServer::Impl::Serve() {
  MutexLock lock(&mu_);
  if (!closed_ && !serving_) {
    serving_ = true;
    for (auto& ioc : iocs_) {
      io_threads_.emplace_back([ioc = ioc.get()] { ioc->run(); });
    }
    for (auto& a : acceptors_) {
      asio::post(a->socket.get_executor(), [this, a = a.get()] { DoAccept(a); });
    }
    while (!closed_) cv_.Wait(&mu_);
  }
  return Status::Error("http: Server closed", Code::kServerClosed);
}

void HttpServer::Impl::DoAccept(Acceptor* acceptor) {
  if (!acceptor->socket.is_open()) return;
  acceptor->socket.async_accept(asio::make_strand(NextContext()),
                                [this, acceptor](boost::system::error_code ec, Tcp::socket socket) {
                                  OnAccept(acceptor, ec, std::move(socket));
                                });
}

void HttpServer::Impl::OnAccept(Acceptor* acceptor, boost::system::error_code ec,
                                Tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor->socket.is_open()) return;
  if (ec) {
    // Out of descriptors or a connection that died in the backlog: try again shortly.
    acceptor->retry_timer.expires_after(std::chrono::milliseconds(50));
    acceptor->retry_timer.async_wait([this, acceptor](boost::system::error_code wait_ec) {
      if (!wait_ec) DoAccept(acceptor);
    });
    return;
  }
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  auto remote = socket.remote_endpoint(ec);
  if (ec) {
    DoAccept(acceptor);
    return;
  }
  std::shared_ptr<SessionBase> session;
  std::shared_ptr<SessionBase> evicted;  // closed outside the lock
  bool pause = false;
  bool drop = false;
  // Who the peer is, found out before the lock: it may ask the kernel.
  PeerInfo info = Identify(socket, remote);
  {
    MutexLock lock(&mu_);
    if (closed_) return;
    std::string peer;
    if (info.lan) {
      peer = info.key;
      const std::size_t remote_bound = options_.max_connections > options_.loopback_reserve
                                           ? options_.max_connections - options_.loopback_reserve
                                           : 0;
      auto it = per_peer_.find(peer);
      const bool peer_full =
          it != per_peer_.end() && it->second >= options_.max_connections_per_peer;
      const bool share_full = remote_sessions_ >= remote_bound;
      // Idle connections never keep a device out: the longest-idle one makes room
      // (the peer's own when its own bound is reached).
      if (peer_full || share_full) evicted = TakeIdleLanLocked(peer_full ? &peer : nullptr);
      if ((peer_full || share_full) && !evicted) {
        drop = true;
      } else {
        ++per_peer_[peer];
        ++remote_sessions_;
      }
    }
    if (!drop) {
      uint64_t id = next_session_id_++;
      auto idle = std::make_shared<IdleMark>(NowTicks());
      session = NewSession(std::move(socket), id, std::move(info), idle);
      sessions_[id] = SessionEntry{session, std::move(peer), std::move(idle)};
      pause = sessions_.size() >= options_.max_connections;
      if (pause) paused_.push_back(acceptor);
    }
  }
  if (evicted) {
    evicted->ForceClose();
    evicted.reset();
  }
  if (drop) {
    // Over the peer's share: closed at once, before anything is read.
    socket.close(ignored);
    DoAccept(acceptor);
    return;
  }
  session->Start();
  if (!pause) DoAccept(acceptor);
}

void HttpServer::Impl::SessionEnded(uint64_t id) {
  std::vector<Acceptor*> resume;
  {
    MutexLock lock(&mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (!it->second.peer.empty()) {
        auto peer = per_peer_.find(it->second.peer);
        if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
        --remote_sessions_;
      }
      sessions_.erase(it);
    }
    if (!closed_ && sessions_.size() < options_.max_connections) resume.swap(paused_);
  }
  cv_.SignalAll();
  for (Acceptor* a : resume) {
    asio::post(a->socket.get_executor(), [this, a] { DoAccept(a); });
  }
}

std::shared_ptr<SessionBase> HttpServer::Impl::NewSession(Tcp::socket socket, uint64_t id,
                                                          PeerInfo peer,
                                                          std::shared_ptr<IdleMark> idle) {
  if (tls_) {
    return std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        this, id, std::move(peer), std::move(idle), std::move(socket), &*tls_);
  }
  return std::make_shared<Session<beast::tcp_stream>>(this, id, std::move(peer), std::move(idle),
                                                      std::move(socket), nullptr);
}

std::shared_ptr<SessionBase> HttpServer::Impl::TakeIdleLanLocked(const std::string* peer) {
  auto victim = sessions_.end();
  int64_t oldest = 0;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const SessionEntry& entry = it->second;
    if (entry.peer.empty() || (peer != nullptr && entry.peer != *peer)) continue;
    const int64_t since = entry.idle->load(std::memory_order_relaxed);
    if (since != 0 && (oldest == 0 || since < oldest)) {
      oldest = since;
      victim = it;
    }
  }
  if (victim == sessions_.end()) return nullptr;
  std::shared_ptr<SessionBase> session = victim->second.session.lock();
  if (!session) return nullptr;  // ending already: its slot is about to be freed
  auto count = per_peer_.find(victim->second.peer);
  if (count != per_peer_.end() && --count->second == 0) per_peer_.erase(count);
  --remote_sessions_;
  victim->second.peer.clear();
  return session;
}

PeerInfo HttpServer::Impl::Identify(const Tcp::socket& socket, const Tcp::endpoint& remote) {
  PeerInfo peer;
  peer.remote = EndpointText(remote.address(), remote.port());
  if (!IsLoopback(remote.address())) {
    // One device is one peer, whatever number of addresses it uses.
    peer.lan = true;
    std::string link = neighbors_.LinkLayerAddress(remote.address());
    peer.key = link.empty() ? Unmapped(remote.address()).to_string() : "lladdr " + link;
    return peer;
  }
  if (!net::kSocketOwnerKnown) return peer;  // the address is all there is to go by
  boost::system::error_code ec;
  const Tcp::endpoint local = socket.local_endpoint(ec);
  auto owner =
      ec ? Result<uint32_t>(Status::Error("no local endpoint")) : net::TcpPeerOwner(remote, local);
  // A peer whose socket cannot be found (it closed at once) is not trusted as ours.
  if (owner.ok()) peer.uid = *owner;
  peer.user =
      owner.ok() && *owner == static_cast<uint32_t>(geteuid()) ? PeerUser::kSame : PeerUser::kOther;
  if (peer.user == PeerUser::kOther) {
    peer.lan = true;
    peer.key = owner.ok() ? "uid " + std::to_string(*owner) : "uid unknown";
  }
  return peer;
}

std::vector<std::shared_ptr<SessionBase>> HttpServer::Impl::SnapshotSessions() {
  std::vector<std::shared_ptr<SessionBase>> out;
  MutexLock lock(&mu_);
  for (auto& [id, entry] : sessions_) {
    if (auto s = entry.session.lock()) out.push_back(std::move(s));
  }
  return out;
}

Status HttpServer::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  bool serving;
  {
    MutexLock lock(&mu_);
    if (closed_ && !serving_) return Status::OK();
    serving = serving_;
    bool first = !closed_;
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    if (!first && sessions_.empty()) return Status::OK();
  }
  cv_.SignalAll();
  if (!serving) {
    boost::system::error_code ignored;
    for (auto& a : acceptors_) a->socket.close(ignored);
    ClearWork();
    return Status::OK();
  }
  // Stop accepting before returning: the port is free once Shutdown returns. Only the
  // first call posts the close, while the work guards still keep the acceptor's context
  // running; a later call (the destructor's) waits for the same close, since by then
  // that context may have run out of work and would never run a new post.
  std::vector<std::shared_future<void>> acceptors_closed;
  {
    MutexLock lock(&mu_);
    if (acceptors_closed_.empty()) {
      for (auto& a : acceptors_) {
        auto done = std::make_shared<std::promise<void>>();
        acceptors_closed_.push_back(done->get_future().share());
        asio::post(a->socket.get_executor(), [a = a.get(), done] {
          boost::system::error_code ignored;
          a->socket.close(ignored);
          a->retry_timer.cancel();
          done->set_value();
        });
      }
    }
    acceptors_closed = acceptors_closed_;
  }
  for (auto& closed : acceptors_closed) closed.wait();
  for (auto& s : SnapshotSessions()) s->BeginShutdown();

  Status result;
  {
    MutexLock lock(&mu_);
    while (!sessions_.empty()) {
      if (!cv_.WaitUntil(&mu_, deadline) && !sessions_.empty()) {
        result = Status::Error("context deadline exceeded", Code::kDeadlineExceeded);
        break;
      }
    }
  }
  if (!result.ok()) {
    for (auto& s : SnapshotSessions()) s->ForceClose();
  }
  ClearWork();
  return result;
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}
HttpServer::~HttpServer() = default;
Status HttpServer::Listen(const std::string& address) { return impl_->Listen(address); }
int HttpServer::port() const { return impl_->port(); }
std::vector<std::string> HttpServer::addresses() const { return impl_->addresses(); }
Status HttpServer::Serve() { return impl_->Serve(); }
Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace plovex::http
