#include "testing/http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "testing/socket_address.h"

namespace plovex::testing {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Names are stored in lower case, so the argument must be lower case too. A missing header and an
// empty one both give "".
std::string HttpReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpConnection::HttpConnection(const std::string& host, int port) {
  const SocketAddress to = SocketAddressOf(host, port);
  fd_ = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (connect(fd_, to.get(), to.size) != 0) Close();
}

HttpConnection::~HttpConnection() { Close(); }

void HttpConnection::Close() {
  // SSL_set_fd() leaves the descriptor with the caller, so SSL_free() does not close it and
  // close() below is still needed. Resetting the three fields lets Close() run again from the
  // destructor.
  if (ssl_) SSL_free(ssl_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
  ssl_ = nullptr;
  ssl_ctx_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool HttpConnection::StartTls(const TlsClientOptions& options, std::string* error) {
  // Appends the oldest queued OpenSSL error, if there is one, and empties the queue so that it
  // cannot show up in a later failure. Objects made so far stay in their fields until Close()
  // frees them.
  auto fail = [&](std::string what) {
    unsigned long err = ERR_get_error();
    if (err != 0) what += std::string(": ") + ERR_reason_error_string(err);
    ERR_clear_error();
    if (error) *error = what;
    return false;
  };
  if (fd_ < 0) return fail("not connected");
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ssl_ctx_) return fail("context");
  if (options.lowest_security) {
    SSL_CTX_set_security_level(ssl_ctx_, 0);
    SSL_CTX_set_cipher_list(ssl_ctx_, "DEFAULT:@SECLEVEL=0");
  }
  // Comes after the lowest_security list so that an explicit list replaces it.
  if (!options.cipher_list.empty() &&
      SSL_CTX_set_cipher_list(ssl_ctx_, options.cipher_list.c_str()) != 1) {
    return fail("cipher list");
  }
  SSL_CTX_set_min_proto_version(ssl_ctx_, options.min_version);
  SSL_CTX_set_max_proto_version(ssl_ctx_, options.max_version);
  if (!options.ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.ca_pem.data(), static_cast<int>(options.ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!ca) return fail("CA certificate");
    // The store takes its own reference, so the local one is released right after.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_ctx_), ca);
    X509_free(ca);
    // Peer verification is turned on only with a CA; verify_host alone does not make the handshake
    // fail.
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ssl_ctx_);
  if (!ssl_) return fail("ssl");
  if (!options.verify_host.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // Certificates list IP addresses and DNS names as different kinds of entry. The value is tried
    // as an address first; if it does not parse, the error that leaves is cleared and it is set as
    // a host name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, options.verify_host.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, options.verify_host.c_str(), 0);
    }
  }
  SSL_set_fd(ssl_, fd_);
  if (SSL_connect(ssl_) != 1) return fail("handshake");
  return true;
}

std::string HttpConnection::TlsVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

long HttpConnection::RecvSome(char* buf, size_t n) {
  if (ssl_) return SSL_read(ssl_, buf, static_cast<int>(n));
  return recv(fd_, buf, n, 0);
}

bool HttpConnection::WaitReadable(std::chrono::milliseconds timeout) {
  // OpenSSL may have decrypted more than the last read took. Those bytes are no longer in the
  // socket, so poll() alone could time out with data at hand.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool HttpConnection::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A write may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed plain socket into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off))
                     : send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<HttpReply> HttpConnection::Read(std::chrono::milliseconds timeout, bool head) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool eof = false;
  // Adds one read to buffer_. All calls share the deadline above, so a peer that sends slowly
  // cannot stretch the wait. False means either time-out or end of stream; eof tells which.
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!WaitReadable(left)) return false;
    char buf[65536];
    long n = RecvSome(buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpReply reply;
  std::string head_text = buffer_.substr(0, end);
  // Removes the header and its blank line, so that buffer_ now starts with the body.
  buffer_.erase(0, end + 4);
  size_t line_end = head_text.find("\r\n");
  reply.status_line = head_text.substr(0, line_end);
  // In "HTTP/1.1 404 Not Found" the code is the three characters from offset 9. A shorter line
  // leaves status at 0.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t e = head_text.find("\r\n", pos);
    if (e == std::string::npos) e = head_text.size();
    std::string line = head_text.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // A value of spaces only becomes empty, since erasing up to npos removes it all.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace(Lower(line.substr(0, colon)), value);
    }
    pos = e + 2;
  }
  // An interim response has no body and its header is already gone from buffer_, so the next
  // header is the real answer.
  if (reply.status == 100) return Read(timeout, head);
  std::string cl = reply.Header("content-length");
  // These replies have no body even when they carry a Content-Length; waiting for one would run
  // into the time-out.
  if (head || reply.status == 204 || reply.status == 304) return reply;
  if (cl.empty() && reply.Header("content-type").rfind("text/event-stream", 0) == 0) return reply;
  if (!cl.empty()) {
    size_t want = std::stoul(cl);
    while (buffer_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
  } else {
    // Without a length the body ends where the connection does, so this reads until fill() fails.
    // A time-out then means the body may be cut short, and no reply is returned.
    while (fill()) {
    }
    if (!eof) return std::nullopt;
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

std::optional<SseEvent> HttpConnection::ReadEvent(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\n\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(left)) return std::nullopt;
    char buf[16384];
    long n = RecvSome(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  // Keeps the first of the two newlines, so that every line in the block ends with one and the
  // find() below always succeeds. For "id: 7\ndata: a\n\n", end is 13: the block takes 14
  // characters and 15 leave the buffer.
  std::string block = buffer_.substr(0, end + 1);
  buffer_.erase(0, end + 2);
  SseEvent event;
  bool has_data = false;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t e = block.find('\n', pos);
    std::string line = block.substr(pos, e - pos);
    pos = e + 1;
    size_t colon = line.find(':');
    std::string field = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A line that starts with a colon is a comment: ": ping" gives "ping".
    if (field.empty()) {
      event.comment += (event.comment.empty() ? "" : "\n") + value;
    } else if (field == "id") {
      event.id = value;
    } else if (field == "event") {
      event.event = value;
    } else if (field == "data") {
      // Tests has_data and not whether data is empty, because an empty first line counts: "data:"
      // followed by "data: x" gives "\nx".
      event.data += (has_data ? "\n" : "") + value;
      has_data = true;
    }
  }
  if (has_data && event.event.empty()) event.event = "message";
  return event;
}

// Reads and drops whatever still arrives until the peer closes, so call it last on a connection. A
// read error, such as a reset, counts as closed.
bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!WaitReadable(left)) return false;
    char buf[4096];
    long n = RecvSome(buf, sizeof buf);
    if (n <= 0) return true;
  }
}

std::optional<HttpReply> Request(int port, const std::string& method, const std::string& target,
                                 const std::string& headers, const std::string& body,
                                 const std::string& host) {
  HttpConnection conn(host, port);
  if (!conn.connected()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  // A POST without a body still announces length 0. `headers` must be empty or end with a line
  // break, because the next header is appended directly to it.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the server to close afterwards, so that Read() also finds the end of a reply without a
  // length.
  req += "Connection: close\r\n\r\n" + body;
  if (!conn.Send(req)) return std::nullopt;
  return conn.Read(std::chrono::seconds(10), method == "HEAD");
}

int ConnectFrom(const std::string& source, const std::string& host, int port) {
  const SocketAddress from = SocketAddressOf(source, 0);
  const SocketAddress to = SocketAddressOf(host, port);
  if (!from.parsed || !to.parsed || from.family() != to.family()) return -1;
  int fd = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, from.get(), from.size) != 0 || connect(fd, to.get(), to.size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace plovex::testing
