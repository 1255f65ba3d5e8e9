#pragma once
// HttpServer: an HTTP/1.1 server on Boost.Beast for one listening address.
//
// - `io_threads` threads, each running its own I/O context; a connection stays on one
//   of them (round robin), so no I/O event crosses threads. One strand per
//   connection; I/O threads never block. Requests whose handler is
//   blocking (handler.h) run on the server's worker pool and the response is posted
//   back to the connection's strand.
// - The handler routes a request as soon as its header is read (handler.h); the body
//   is read only for the step it returns, up to that step's body limit and never
//   more than `body_limit`. A body declared larger is not read at all, one that turns
//   out larger is not read further: the step sees body_too_large, and the connection
//   is closed after the response.
// - Time-outs: reading a request's header (and waiting for the next request on a
//   kept-alive connection) is limited to `header_timeout`, for LAN peers (below) to
//   `lan_idle_timeout` once their first request was answered. A body must keep
//   arriving: each read of it must bring data within `body_read_timeout`, and after
//   `body_rate_grace` the body must have come at `min_body_rate` bytes per second on
//   average, or the connection is closed. An answer must keep leaving: a reader that
//   takes no byte of it for `write_timeout` has its connection closed (an answer that
//   waits for the socket forever would hold its connection's slot forever). Nothing
//   else times out.
// - At most `max_connections` connections are open at once (each further listening
//   address may take one more as the bound is reached); while at the bound the server
//   stops accepting (new clients wait in the listen backlog), so a flood cannot exhaust
//   descriptors or memory. LAN peers (every peer that is not a loopback
//   address, and loopback peers whose socket belongs to another user account, see
//   net/socket_owner.h) get at most `max_connections_per_peer` connections each and
//   together never more than `max_connections - loopback_reserve`, so clients of this
//   computer always get through. A LAN peer is one device: the link-layer address the
//   neighbour table knows for its address (net/neighbor_table.h), else the address
//   itself. When a new LAN connection finds a bound reached, the longest-idle LAN
//   connection (waiting for a request; the peer's own when the peer's bound is the
//   one reached) is closed to make room, so idle connections never keep a device
//   out; only when none is idle is the new connection closed at once.
// - Requests carry what is known of the peer: its address, and for loopback peers
//   whose socket owner the system can tell, whether that is this process's user
//   (Request::peer_user, looked up once per connection, net/socket_owner.h); a
//   loopback peer of another user account counts as a LAN peer for the bounds below.
// - Streamed answers (Response::stream, stream.h): the header is written without a
//   Content-Length and with "Connection: close", then the stream's chunks as they are
//   queued, on the connection's strand (no worker is held). The connection closes once
//   the stream ends. A stream whose queue goes over its bound is cut (its connection
//   closed at once); a reader that takes no byte for `stream_write_timeout` is cut
//   too; a peer that closes its end ends the stream at once. HEAD gets the header only.
// - Malformed requests (header, or the framing of a chunked body) get a plain
//   "400 Bad Request" (431 for an oversized header) and the connection is closed.
// - A listening address with the wildcard host ("0.0.0.0", "" or "::") listens on
//   IPv6 and IPv4 at once where the system allows it; peers are reported in their
//   IPv4 form ("127.0.0.1:5000", not "[::ffff:127.0.0.1]:5000").
//
// Lifecycle: Listen() binds (its error comes back at once; an address already in use is
// Code::kAlreadyExists), and may be called again before Serve() to listen on more
// addresses with the same handler and bounds; Serve() blocks until
// Shutdown() and then returns a kServerClosed error ("http: Server closed").
// Shutdown(deadline) stops accepting, closes idle connections, ends every open stream
// (its shutdown callback may queue a last chunk; what is queued then gets at most 2 s
// to be written), waits for active requests until the deadline, then closes everything
// and returns "context deadline exceeded" if it had to give up. Open streams thus
// never hold a stop up: it is as quick as one without them. Shutdown may be called from any
// thread except a handler, also before Serve() or after it returned.
//
// Thread safety: Listen (once or more) and then Serve are called from one thread at a
// time (Serve may run on another thread than Listen, never at the same time); port()
// and Shutdown() from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "http/handler.h"

namespace plovex::http {

// The certificate and private key (PEM) of a TLS listener.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct ServerOptions {
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  std::size_t body_limit = 25'165'824;  // 24 MiB
  std::chrono::steady_clock::duration body_read_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration body_rate_grace = std::chrono::seconds(10);
  std::size_t min_body_rate = 16 * 1024;  // bytes per second, averaged over the body
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 32;  // per non-loopback peer address
  std::size_t loopback_reserve = 128;         // slots non-loopback peers never take
  // How long a LAN connection waits for its next request.
  std::chrono::steady_clock::duration lan_idle_timeout = std::chrono::seconds(5);
  int io_threads = 2;
  int worker_threads = 16;
  std::size_t header_limit = 64 * 1024;  // request line and header fields together
  // How long writing an answer (not a stream's) may wait for the reader to take a
  // byte before its connection is closed.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // How long a streamed answer's write may wait for the reader before it is cut.
  std::chrono::steady_clock::duration stream_write_timeout = std::chrono::seconds(30);
  // When set, every connection speaks TLS 1.2 or newer with this one certificate;
  // the header time-out then starts before the handshake and covers it together
  // with the first request's header. A failed handshake closes that connection only.
  std::optional<TlsIdentity> tls;
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" (empty host = all IPv4 and IPv6 addresses; a name is resolved
  // and its first address used). Errors read like "listen tcp 127.0.0.1:9419: bind:
  // address already in use"; with TLS, a certificate or key that cannot be loaded
  // gives "tls: ..." before anything is bound.
  Status Listen(const std::string& address);
  // The port the first Listen bound (useful with port 0).
  int port() const;
  // The bound addresses, in Listen order ("[::]:9419", "127.0.0.1:9419", "[::1]:9419").
  // Call after Listen, not at the same time.
  std::vector<std::string> addresses() const;
  // Serves until Shutdown(); returns Status with code kServerClosed.
  Status Serve();
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  class Impl;  // public so that connections can name it; defined in server.cc

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plovex::http
