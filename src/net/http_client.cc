#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/large_buffer.h"
#include "common/strings.h"

namespace plovex::net {
namespace {

// This bounds the handles kept for reuse, not the requests in flight: six requests at once on a
// new client make six handles, of which four are kept and two are closed.
constexpr size_t kMaxIdleHandles = 4;

// Runs from the HttpClient constructor, so libcurl is set up before a pool can make a handle, and
// call_once holds back other threads until the set-up has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The upper-case name wins. A variable that is set but empty counts as unset, so an empty
// HTTPS_PROXY still lets https_proxy apply.
std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

// Header names are compared without regard to case, so a caller's "content-type" keeps Do from
// adding the line that removes Content-Type.
bool HasHeader(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return ToLowerAscii(h.first) == ToLowerAscii(name); });
}

// "POST" -> "Post": the operation's name in error texts.
std::string OpName(std::string_view method) {
  // "DELETE" becomes "delete" and then "Delete". The shift of the first character assumes that it
  // is a letter; an empty method gives an empty name.
  std::string op = ToLowerAscii(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// The URL without user info, query and fragment.
std::string DisplayURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view host = url.substr(authority, authority_end - authority);
  // Searching for the last "@" removes the user info whole even when a password contains an
  // unescaped "@".
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  size_t path_end = url.find_first_of("?#", authority_end);
  if (path_end == std::string_view::npos) path_end = url.size();
  return std::string(url.substr(0, authority)) + std::string(host) +
         std::string(url.substr(authority_end, path_end - authority_end));
}

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  size_t max_body = 0;
  HttpResponse response;
  bool cut = false;  // the write callback stopped at max_body
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.empty()) {
    // A declared length is room made once: a large answer is not copied as it grows.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      ReserveLarge(&t->response.body, std::min(static_cast<size_t>(length), t->max_body));
    }
  }
  size_t room = t->max_body - t->response.body.size();
  if (n > room) {
    t->response.body.append(data, room);
    t->response.truncated = true;
    t->cut = true;
    return 0;  // stops the transfer: the rest is not read
  }
  t->response.body.append(data, n);
  return n;
}

// A non-zero result makes libcurl abort the transfer. Do then sees that the context has ended and
// reports the context's error instead of libcurl's.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port (the scheme's default when not written); empty when `url`
// does not parse.
std::string Origin(const std::string& url) {
  Result<UrlParts> parts = ParseUrl(url);
  if (!parts.ok()) return {};
  return parts->scheme + '|' + ToLowerAscii(parts->host) + '|' + std::to_string(parts->port);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Idle handles of one client, each carrying its open connections. A handle in use is not in the
// list, so one thread at a time works with it, as libcurl requires.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;  // guarded by mu

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // The handle returned last is taken first, so requests made one after another get the same
        // handle and can reuse its connection.
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* handle) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    // Closing a surplus handle also closes its connections, so it is done after the lock is
    // released and does not hold up other threads.
    curl_easy_cleanup(handle);
  }
  ~Pool() {
    // No lock is taken here, and handles still out with a Do call are not in the list: the client
    // must outlive its running requests.
    for (CURL* handle : idle) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

// Defined here because destroying pool_ needs the complete Pool type, which the header merely
// declares.
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  auto fail = [&](Status cause) {
    std::string prefix = OpName(request.method);
    if (options_.url_in_errors) prefix += " " + Quote(DisplayURL(request.url));
    return cause.Wrap(prefix);
  };
  if (!ctx.Err().ok()) return fail(ctx.Err());

  // The overall limit: the client's own, or the context's deadline when earlier.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      return fail(Status::Error("context deadline exceeded", Code::kDeadlineExceeded));
    }
    limit = std::min(limit, left);
  }

  CURL* curl = pool_->Take();
  if (!curl) return fail(Status::Error("cannot make an HTTP handle"));
  curl_easy_reset(curl);  // keeps the handle's open connections

  Transfer transfer;
  transfer.curl = curl;
  transfer.ctx = &ctx;
  transfer.max_body = options_.max_body;
  char error_text[CURL_ERROR_SIZE] = {};

  bool https = HasPrefix(ToLowerAscii(request.url), "https:");
  std::string proxy =
      https ? Getenv("HTTPS_PROXY", "https_proxy") : Getenv("HTTP_PROXY", "http_proxy");
  std::string no_proxy = Getenv("NO_PROXY", "no_proxy");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // Only the caller's headers: drop libcurl's own defaults.
  if (!HasHeader(request, "Accept")) add_header("Accept:");
  if (!HasHeader(request, "Content-Type")) add_header("Content-Type:");
  add_header("Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  // An empty proxy switches libcurl's own reading of the environment off.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (!no_proxy.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  // Same-origin redirects are followed below, one hop at a time, after checking each.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.same_origin_redirects ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // POST through CURLOPT_POST so that 301/302/303 may turn it into a GET.
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const auto started = Context::Clock::now();
  const std::string origin = options_.same_origin_redirects ? Origin(request.url) : std::string();
  Status redirect_error;
  long status = 0, connects = 0;
  CURLcode rc = curl_easy_perform(curl);
  for (int hops = 0; rc == CURLE_OK && options_.same_origin_redirects; ++hops) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long opened = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
    connects += opened;
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(status) || location == nullptr) break;
    const std::string next = location;
    if (origin.empty() || Origin(next) != origin) {
      redirect_error = Status::Error("redirect to another origin refused");
      break;
    }
    if (!options_.allow_http && !HasPrefix(ToLowerAscii(next), "https:")) {
      redirect_error = Status::Error("redirect to plain http refused");
      break;
    }
    if (hops >= options_.max_redirects) {
      redirect_error = Status::Error("Maximum (" + std::to_string(options_.max_redirects) +
                                     ") redirects followed");
      break;
    }
    auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - started);
    if (spent >= limit) {
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>((limit - spent).count()));
    curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
    // As libcurl does: 303 turns every method but HEAD into a GET, 301 and 302 a POST.
    if ((status == 303 && method != "HEAD") ||
        ((status == 301 || status == 302) && method == "POST")) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    transfer.response = HttpResponse();
    transfer.cut = false;
    rc = curl_easy_perform(curl);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!options_.same_origin_redirects) curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  // Never keep pointers into this call's stack frame in a pooled handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  pool_->Give(curl);

  if (!redirect_error.ok()) return fail(redirect_error);
  if (rc == CURLE_WRITE_ERROR && transfer.cut) rc = CURLE_OK;  // the answer bound
  if (rc != CURLE_OK) {
    if (ctx.Done()) return fail(ctx.Err());
    std::string cause = error_text[0] ? error_text : curl_easy_strerror(rc);
    Code code = rc == CURLE_OPERATION_TIMEDOUT ? Code::kDeadlineExceeded : Code::kUnknown;
    return fail(Status::Error(cause, code));
  }
  transfer.response.status = static_cast<int>(status);
  transfer.response.connects = static_cast<int>(connects);
  return std::move(transfer.response);
}

Result<UrlParts> ParseUrl(std::string_view url) {
  const Status invalid = Status::Error("invalid URL", Code::kInvalidArgument);
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return invalid;
  }
  std::string texts[3];
  const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* text = nullptr;
    if (curl_url_get(h.get(), parts[i], &text, CURLU_DEFAULT_PORT) != CURLUE_OK || !text) {
      return invalid;
    }
    texts[i] = text;
    curl_free(text);
  }
  UrlParts out;
  out.scheme = ToLowerAscii(texts[0]);
  out.host = std::move(texts[1]);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = std::atoi(texts[2].c_str());
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: with a signed char, a byte above 127 would give a negative index
  // into kHex. 0xC3 gives 12 and 3, so "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The views point to string literals and stay valid for the whole program. Codes without a case,
// such as 306 or 599, give an empty view.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace plovex::net
