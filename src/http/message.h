#pragma once
// Request and Response: the HTTP messages that handlers see. They carry no
// connection or I/O; the server (server.h) fills a Request from the wire, runs the
// handler and writes the Response.
//
// Thread safety: plain values owned by one request at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovex::http {

class Stream;  // http/stream.h

// Header fields with case-insensitive names. Set replaces, Add appends.
class Headers {
 public:
  // Value of the first field named `name`, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Whose socket a loopback peer's end is (Request::peer_user).
enum class PeerUser {
  kUnknown,  // not a loopback peer, or the system cannot tell
  kSame,     // the user account this process runs as
  kOther,    // another account of this computer, or an owner that could not be found
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // request target as received ("/v1/jobs?limit=5")
  std::string path;    // target up to "?", not decoded
  std::string query;   // after "?", not decoded, empty when absent
  Headers headers;
  std::string body;             // at most the body limit
  bool body_too_large = false;  // the client sent more than the limit; reading failed
  std::string remote_addr;      // peer "127.0.0.1:5000" or "[::1]:5000"
  bool tls = false;             // arrived on the HTTPS listener
  int local_port = 0;           // the port of the listener it arrived on (0: unknown)
  // Loopback peers: the owner of the connecting socket, looked up once when the
  // connection was accepted (see net/socket_owner.h); peer_uid is set when found.
  PeerUser peer_user = PeerUser::kUnknown;
  std::optional<uint32_t> peer_uid;
  // The peer as the server's per-peer bound counts it, for peers other than this
  // user's own loopback ones: a LAN device ("lladdr 02:00:..." where the neighbour
  // table knows it, else its address) or another local account ("uid 1001").
  std::string peer_id;
  std::map<std::string, std::string> path_values;  // route wildcards, percent-decoded

  std::string PathValue(const std::string& name) const;
  // First value of a query parameter, percent-decoded; empty when absent.
  std::string QueryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after writing (set by the server too)
  // A streamed body (stream.h): when set, `body` is ignored, the header is written
  // without a Content-Length and the stream's chunks follow until it ends; the
  // connection closes after it.
  std::shared_ptr<Stream> stream;

  // A plain-text answer the way the HTTP library's own errors look:
  // "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", text + "\n".
  void SetText(int status, std::string_view text);
};

}  // namespace plovex::http
