#pragma once
// A small blocking HTTP/1.1 client for tests: raw bytes in, parsed response out.

#include <chrono>
#include <map>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace plovex::testing {

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// One event of a "text/event-stream" body. A block of comment lines only (": ...")
// has them in `comment` (without the colon) and no event.
struct SseEvent {
  std::string id;
  std::string event;  // "message" when the block names none but has data
  std::string data;   // "data:" lines joined by "\n"
  std::string comment;
};

// Client side of TLS for tests. Versions are OpenSSL's (TLS1_2_VERSION ...); 0 means
// the library's choice. `lowest_security` drops the client's own security level to 0
// (and the version floor of the system's configuration with it) so that the client
// really offers old protocol versions and the server's answer is what is tested.
// With `ca_pem` set the server's certificate must chain to it and name `verify_host`
// (an IP address or DNS name).
struct TlsClientOptions {
  int min_version = 0;
  int max_version = 0;
  bool lowest_security = false;
  // TLS 1.2 cipher suites the client offers (OpenSSL's syntax); empty: the default.
  std::string cipher_list;
  std::string ca_pem;
  std::string verify_host;
};

// One connection to host:port (IPv4 or IPv6 literal).
class HttpConnection {
 public:
  HttpConnection(const std::string& host, int port);
  ~HttpConnection();
  bool connected() const { return fd_ >= 0; }
  // Runs the TLS handshake; afterwards Send/Read/WaitClosed go through TLS. On
  // failure returns false with OpenSSL's reason in `error`.
  bool StartTls(const TlsClientOptions& options = {}, std::string* error = nullptr);
  // The negotiated protocol ("TLSv1.3"), empty before StartTls.
  std::string TlsVersion() const;
  bool Send(const std::string& bytes);
  // Reads one response (Content-Length, or until close). nullopt on error/time-out.
  // A "text/event-stream" answer without a Content-Length is answered once its
  // header is read: its events follow with ReadEvent.
  std::optional<HttpReply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                bool head = false);
  // The next event of a "text/event-stream" body: the lines up to the next blank
  // line. nullopt on error, end or time-out.
  std::optional<SseEvent> ReadEvent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection (EOF) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  // recv/send through TLS once started.
  long RecvSome(char* buf, size_t n);
  // Waits until bytes can be read (or buffered TLS bytes are waiting).
  bool WaitReadable(std::chrono::milliseconds timeout);

  int fd_ = -1;
  ssl_ctx_st* ssl_ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string buffer_;
};

// A TCP connection from `source` (an address of the calling thread's network
// namespace, see peer_namespace.h) to `host`:`port`, IPv4 or IPv6 literals; the
// descriptor, or -1 when it could not be made. The caller closes it.
int ConnectFrom(const std::string& source, const std::string& host, int port);

// One request on a fresh connection. `headers` are "Name: value\r\n" lines.
std::optional<HttpReply> Request(int port, const std::string& method, const std::string& target,
                                 const std::string& headers = "", const std::string& body = "",
                                 const std::string& host = "127.0.0.1");

}  // namespace plovex::testing
