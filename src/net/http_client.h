#pragma once
// HttpClient: the program's one way to call HTTP peers (the cloud fleet, the tenant
// server), over libcurl.
//
// Every request of a client gets the same settings, set here and nowhere else:
// - time limits: `timeout` for the whole exchange (connection, redirects, body) and
//   `connect_timeout` for the connection set-up including the TLS handshake; a
//   context deadline that comes earlier wins;
// - TLS 1.2 or newer, certificate and host name always verified (against the
//   system's trust store, or `ca_file` when set);
// - TCP keep-alive probes every `keepalive`; connections are kept open and reused by
//   later requests of the same client;
// - proxies from the environment: HTTPS_PROXY (or https_proxy) for https URLs,
//   HTTP_PROXY (or http_proxy) for http URLs, NO_PROXY (or no_proxy) for hosts that
//   bypass the proxy; read at each request; nothing else (no ALL_PROXY);
// - redirects followed up to `max_redirects`, to https URLs only (also http when
//   `allow_http` is set); an "Authorization" header is never sent to a host other than
//   the one of the original URL; 301/302/303 turn a POST into a GET without body,
//   307/308 keep method and body; with `same_origin_redirects` a redirect is
//   followed only to the same scheme, host and port as the request's URL, and one to
//   anywhere else ends the request with the error "redirect to another origin
//   refused" (nothing is sent there: for clients whose headers or bodies carry a
//   secret meant for one origin);
// - at most `max_body` bytes of the answer are read; the rest is not read (the
//   connection is dropped) and `truncated` is set;
// - the request carries exactly the caller's headers (plus Host and Content-Length):
//   no User-Agent, no "Accept: */*", no "Expect: 100-continue" of libcurl's own;
// - cancellation: the context's end aborts the transfer (checked by libcurl's
//   progress callback, at least once a second and on every chunk of data).
//
// Errors (transport only; any HTTP status is an answer, not an error) read
// `<Method> "<url>": <cause>` like "Post "https://cloud.example/api/x": Could not
// resolve host: cloud.example", where the URL is shown without user info and
// without query (queries may carry secrets); with `url_in_errors` false the form
// is `<Method>: <cause>`. Method names are written "Get", "Post", "Delete"... The
// cause of a cancelled or expired context is the context's error text with its code
// (kCancelled, kDeadlineExceeded); the client's own time limit gives code
// kDeadlineExceeded too.
//
// Thread safety: one client may be used by any number of threads at once; each
// request takes an idle libcurl handle of the client (or makes one) and returns it
// afterwards, so connections are reused across requests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/status.h"

namespace plovex::net {

struct HttpClientOptions {
  std::chrono::milliseconds timeout{15'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds keepalive{30};
  std::size_t max_body = 1 << 20;  // 1 MiB
  int max_redirects = 10;
  bool allow_http = false;             // allow redirects to plain http (development)
  bool same_origin_redirects = false;  // follow redirects within the URL's origin only
  bool url_in_errors = true;
  // PEM file of trusted certificates used instead of the system's store (tests and
  // development services with certificates of their own). Empty: the system's store.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent when non-empty or not GET
};

struct HttpResponse {
  int status = 0;
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the answer had more than max_body bytes
  int connects = 0;        // connections this request opened (0: a kept one was reused)
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and reads the answer (see the file comment).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  const HttpClientOptions options_;
  const std::unique_ptr<Pool> pool_;
};

// A URL's scheme, host and port as this client reads them, for checks on a URL before
// it is used: a check made on these holds for the request that is sent (another
// parser may see another host in the same text). The scheme in lower case, the host as
// written (an IPv6 one without its brackets), the port the scheme's default when none
// is written.
// Errors: "invalid URL" (code kInvalidArgument).
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
Result<UrlParts> ParseUrl(std::string_view url);

// `s` escaped as a URL query component: a blank becomes "+", every byte other than
// letters, digits and "-._~" becomes %XX (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);

// The standard reason phrase of an HTTP status code ("Not Found" for 404), empty
// for codes without one.
std::string_view ReasonPhrase(int status);

}  // namespace plovex::net
