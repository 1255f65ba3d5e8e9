#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/file_util.h"
#include "dev_fleet/dev_fleet.h"
#include "testing/scoped_env.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace plovex::net {
namespace {

using testing::ScopedEnv;
using testing::ScriptedServer;

// No proxy from the test's own environment.
class HttpClientTest : public ::testing::Test {
 protected:
  // The client reads the proxy variables at each request, so this has to stay in place for the
  // whole test and not just while a client is constructed.
  testing::WithoutProxies no_proxies_;
  testing::TempDir dir_;
};

// The script ignores the request and gives the same answer each time. It captures by value,
// because it runs after Reply has returned and its parameters are gone.
ScriptedServer::Script Reply(int status, std::string reason, std::string body,
                             std::string headers = "") {
  return [=](int fd, const ScriptedServer::Request&, const std::atomic<bool>&) {
    ScriptedServer::Write(fd, ScriptedServer::Answer(status, reason, body, headers));
  };
}

// The whole request head is compared as one string, so an extra, missing or reordered header fails
// the test.
TEST_F(HttpClientTest, SendsOnlyTheCallersHeaders) {
  ScriptedServer server(Reply(200, "OK", "{}"));
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/x?a=1";
  req.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}};
  req.body = std::string(4096, 'b');  // large enough for libcurl's Expect: 100-continue
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{}");
  auto requests = server.Requests();
  // Exactly one request also shows that the client did not send the body twice or retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head,
            "POST /x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nX-One: 1\r\nContent-Type: application/json\r\n"
                "Content-Length: 4096");
  EXPECT_EQ(requests[0].body, req.body);

  // A GET without Accept or Content-Type sends neither.
  auto get = client.Do(Context::Background(), HttpRequest{"GET", server.url() + "/y", {}, ""});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(server.Requests()[1].head,
            "GET /y HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()));
}

// The body is 10 MiB and the default bound 1 MiB, so the first client stops after 1048576 bytes.
// The second allows 32 MiB and must get it all without the truncation mark.
TEST_F(HttpClientTest, AnswerBound) {
  std::string big(10 << 20, 'x');
  ScriptedServer server(Reply(200, "OK", big));
  HttpClient client;
  auto res = client.Do(Context::Background(), HttpRequest{"GET", server.url(), {}, ""});
  // Stopping at the bound is a success, although libcurl itself reports a write error for it.
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->body.size(), 1u << 20);
  EXPECT_TRUE(res->truncated);

  HttpClientOptions options;
  options.max_body = 32 << 20;
  HttpClient large(options);
  auto whole = large.Do(Context::Background(), HttpRequest{"GET", server.url(), {}, ""});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_FALSE(whole->truncated);
}

TEST_F(HttpClientTest, TransportFaults) {
  // Headers, then the body a byte a second: the overall limit ends it.
  ScriptedServer trickle([](int fd, const ScriptedServer::Request&, const std::atomic<bool>& stop) {
    ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // At 300 ms a byte, the 100 announced bytes would take 30 seconds, far beyond the client's
    // limit of 1500 ms. The stop flag lets the script end early.
    for (int i = 0; i < 100 && !stop; ++i) {
      ScriptedServer::Write(fd, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  // Half the announced body, then the connection closes.
  ScriptedServer cut([](int fd, const ScriptedServer::Request&, const std::atomic<bool>&) {
    // Eight of the 100 announced bytes are sent, so libcurl can tell that the body is incomplete.
    ScriptedServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":");
  });
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(1500);
  HttpClient client(options);

  auto slow =
      client.Do(Context::Background(), HttpRequest{"GET", trickle.url() + "/s?secret=k", {}, ""});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.status().Is(Code::kDeadlineExceeded)) << slow.status().message();
  // The closing quote directly after "/s" proves that the query with its secret is left out of the
  // error text.
  EXPECT_TRUE(slow.status().message().starts_with("Get \"" + trickle.url() + "/s\": "))
      << slow.status().message();

  auto closed = client.Do(Context::Background(), HttpRequest{"GET", cut.url(), {}, ""});
  ASSERT_FALSE(closed.ok());
  EXPECT_NE(closed.status().message().find("transfer closed"), std::string::npos)
      << closed.status().message();

  // Nothing listens on a port that was just closed.
  int port;
  {
    // The inner scope destroys the server, which frees the port while its number is still known.
    ScriptedServer gone(Reply(200, "OK", ""));
    port = gone.port();
  }
  auto refused = client.Do(Context::Background(),
                           HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(port), {}, ""});
  // The cause is not compared; it is enough that a failed connection is an error and not an
  // answer.
  ASSERT_FALSE(refused.ok());

  HttpClientOptions no_urls = options;
  no_urls.url_in_errors = false;
  HttpClient quiet(no_urls);
  auto q = quiet.Do(Context::Background(), HttpRequest{"POST", cut.url() + "/?secret=s", {}, "a"});
  ASSERT_FALSE(q.ok());
  // With url_in_errors off, the colon follows the method name directly, so neither the address nor
  // the query can appear.
  EXPECT_TRUE(q.status().message().starts_with("Post: ")) << q.status().message();
}

// The server accepts the request and never answers, so nothing but the cancellation can end the
// call early.
TEST_F(HttpClientTest, CancelledByContext) {
  ScriptedServer silent([](int, const ScriptedServer::Request&, const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  HttpClient client;
  Context ctx = Context::WithCancel(Context::Background());
  // The thread holds a copy of the context. Cancelling the copy must also end the one passed to
  // Do, so the two share their state.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(ctx, HttpRequest{"GET", silent.url(), {}, ""});
  // The thread is joined before the first ASSERT, because an ASSERT returns from the test and
  // destroying a joinable thread would terminate the program.
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.status().Is(Code::kCancelled)) << res.status().message();
  // Well before the 15-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // A context that has already ended sends nothing.
  auto again = client.Do(ctx, HttpRequest{"GET", silent.url(), {}, ""});
  EXPECT_TRUE(again.status().Is(Code::kCancelled));
  // The count is still 1 from the first call: Do checks the context before it takes a handle.
  EXPECT_EQ(silent.Requests().size(), 1u);
}

// Covers the redirects that libcurl follows itself, since same_origin_redirects is off in both
// clients.
TEST_F(HttpClientTest, Redirects) {
  // The other host: "localhost" instead of "127.0.0.1".
  ScriptedServer other(Reply(200, "OK", "moved"));
  ScriptedServer same_target(Reply(200, "OK", "same"));
  std::string to_other = "http://localhost:" + std::to_string(other.port()) + "/landed";
  // The script refers to the servers and strings above by reference, so they are declared first
  // and outlive this server.
  ScriptedServer redirecting(
      [&](int fd, const ScriptedServer::Request& req, const std::atomic<bool>&) {
        // "/loop" is a relative target that leads back to itself; the other two are absolute URLs
        // on different servers.
        std::string location = req.head.starts_with("GET /same")   ? same_target.url() + "/ok"
                               : req.head.starts_with("GET /loop") ? "/loop"
                                                                   : to_other;
        ScriptedServer::Write(fd, ScriptedServer::Answer(307, "Temporary Redirect", "",
                                                         "Location: " + location + "\r\n"));
      });
  HttpRequest req{"GET", redirecting.url() + "/a", {{"Authorization", "Bearer tok"}}, ""};

  // Production settings: plain http targets are refused.
  HttpClient strict;
  // The first URL may be plain http even here; it is the redirect target that has to be https. The
  // empty request list below shows that the target was never contacted.
  auto refused = strict.Do(Context::Background(), req);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(other.Requests().empty());

  HttpClientOptions dev;
  dev.allow_http = true;
  HttpClient client(dev);
  auto followed = client.Do(Context::Background(), req);
  ASSERT_TRUE(followed.ok()) << followed.status().message();
  EXPECT_EQ(followed->body, "moved");
  ASSERT_EQ(other.Requests().size(), 1u);
  // The redirect is followed but the caller's Authorization header must stay behind, because the
  // host name has changed.
  EXPECT_EQ(other.Requests()[0].head.find("Authorization"), std::string::npos)
      << other.Requests()[0].head;

  // Same host name and address, other port: libcurl also treats it as another origin
  // and drops the header; same origin keeps it.
  req.url = redirecting.url() + "/same";
  auto same = client.Do(Context::Background(), req);
  ASSERT_TRUE(same.ok());
  // A different port is no obstacle in this mode; the same-origin mode tested below refuses it.
  EXPECT_EQ(same.value().body, "same");

  req.url = redirecting.url() + "/loop";
  auto loop = client.Do(Context::Background(), req);
  ASSERT_FALSE(loop.ok());
  // The loop ends at the default of 10 redirects, and the text comes from libcurl.
  EXPECT_NE(loop.status().message().find("redirect"), std::string::npos) << loop.status().message();
}

// Here Do follows the redirects itself. The three refused paths change the port, the host name or
// the scheme, and what counts is that the other server receives nothing.
TEST_F(HttpClientTest, SameOriginRedirectsOnly) {
  ScriptedServer other(Reply(200, "OK", "stolen"));
  ScriptedServer same_target(Reply(200, "OK", "elsewhere"));
  const std::string other_port = "http://127.0.0.1:" + std::to_string(other.port());
  ScriptedServer redirecting(
      [&](int fd, const ScriptedServer::Request& req, const std::atomic<bool>&) {
        // The spaces around the path match it as the complete target in the request line. Echoing
        // the body lets the test see whether it survived the redirect.
        if (req.head.find(" /landed ") != std::string::npos) {
          return ScriptedServer::Write(fd, ScriptedServer::Answer(200, "OK", "landed:" + req.body));
        }
        // "/port" keeps scheme and host and changes the port alone. A path not listed, such as
        // "/same", is sent on to "/landed" on this same server.
        std::string location = req.head.find(" /port ") != std::string::npos ? other_port + "/x"
                               : req.head.find(" /host ") != std::string::npos
                                   ? "http://localhost:" + std::to_string(other.port()) + "/x"
                               : req.head.find(" /scheme ") != std::string::npos
                                   ? "https://127.0.0.1:" + std::to_string(other.port()) + "/x"
                               : req.head.find(" /loop ") != std::string::npos ? "/loop"
                                                                               : "/landed";
        ScriptedServer::Write(fd, ScriptedServer::Answer(307, "Temporary Redirect", "",
                                                         "Location: " + location + "\r\n"));
      });
  HttpClientOptions options;
  options.allow_http = true;
  options.same_origin_redirects = true;
  options.max_redirects = 3;
  HttpClient client(options);
  // Sends a header and a body that both stand for secrets, so a redirect followed wrongly would
  // carry them to the other server.
  auto post = [&](const std::string& path) {
    return client.Do(
        Context::Background(),
        HttpRequest{"POST", redirecting.url() + path, {{"X-Secret", "s3"}}, "body-s3"});
  };
  for (const char* path : {"/port", "/host", "/scheme"}) {
    SCOPED_TRACE(path);
    auto refused = post(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("redirect to another origin refused"),
              std::string::npos)
        << refused.status().message();
  }
  EXPECT_TRUE(other.Requests().empty());

  // Within the origin the redirect is followed with method, header and body (307).
  auto same = post("/same");
  ASSERT_TRUE(same.ok()) << same.status().message();
  EXPECT_EQ(same->status, 200);
  // The text after "landed:" is the body as received after the 307, so both the POST method's body
  // and the second transfer worked.
  EXPECT_EQ(same->body, "landed:body-s3");

  auto loop = post("/loop");
  ASSERT_FALSE(loop.ok());
  // This message comes from the loop in Do and not from libcurl; with a limit of 3 it reads
  // "Maximum (3) redirects followed".
  EXPECT_NE(loop.status().message().find("redirects followed"), std::string::npos)
      << loop.status().message();

  // Without allow_http a same-origin redirect to plain http is refused as before.
  options.allow_http = false;
  // The earlier client holds its own copy of the options, so the change affects this new one
  // alone.
  HttpClient strict(options);
  auto plain =
      strict.Do(Context::Background(), HttpRequest{"GET", redirecting.url() + "/same", {}, ""});
  // The origin matches in this case, so the refusal comes from the separate check for https
  // targets.
  EXPECT_FALSE(plain.ok());
}

// A CONNECT proxy: tunnels to the requested loopback port; answers plain proxy
// requests (absolute-form targets) itself.
void ProxyScript(int fd, const ScriptedServer::Request& req, const std::atomic<bool>& stop) {
  // A plain http request through a proxy arrives without CONNECT. The fixed answer names the
  // proxy, so a test can tell which way the request went.
  if (!req.head.starts_with("CONNECT ")) {
    ScriptedServer::Write(fd, ScriptedServer::Answer(200, "OK", "{\"via\":\"proxy\"}"));
    return;
  }
  size_t colon = req.head.find(':', 8);
  int port = std::atoi(req.head.c_str() + colon + 1);
  int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(up);
    ScriptedServer::Write(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // From here on the bytes are passed through unread, so the TLS handshake takes place between the
  // client and the target.
  ScriptedServer::Write(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  char buf[16384];
  while (!stop) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    // The wait of 100 ms lets the loop look at the stop flag even when neither side sends
    // anything. A timeout and a poll error both just go round again.
    if (poll(p, 2, 100) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error is also read, so that remaining data is still passed on and the end
      // shows up as a read of 0 or less.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      // Index 0 is the client's side and index 1 the target's, so data read from one is written to
      // the other.
      ScriptedServer::Write(i == 0 ? up : fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (done) break;
  }
  close(up);
}

TEST_F(HttpClientTest, TlsVerification) {
  auto fleet = devfleet::DevFleet::Start({.tls = true});
  ASSERT_TRUE(fleet.ok()) << fleet.status().message();
  std::string url = (*fleet)->url() + "/dev/state";

  // Without a ca_file the system's store decides, and it does not know the development
  // certificate.
  HttpClient untrusting;
  auto refused = untrusting.Do(Context::Background(), HttpRequest{"GET", url, {}, ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("certificate"), std::string::npos)
      << refused.status().message();

  std::string ca = dir_.Sub("ca.pem");
  ASSERT_TRUE(WriteFileAtomic(ca, (*fleet)->CertificatePem()).ok());
  HttpClient trusting(HttpClientOptions{.ca_file = ca});
  auto ok = trusting.Do(Context::Background(), HttpRequest{"GET", url, {}, ""});
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->status, 200);
  // One connection was opened for this request. It stays with the handle in the client's pool,
  // which is why the next request reports 0.
  EXPECT_EQ(ok->connects, 1);
  // The next request reuses the kept connection.
  auto reused = trusting.Do(Context::Background(), HttpRequest{"GET", url, {}, ""});
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(reused->connects, 0);

  // An expired certificate is refused even when trusted.
  auto expired = devfleet::DevFleet::Start({.tls = true, .expired = true});
  ASSERT_TRUE(expired.ok());
  std::string expired_ca = dir_.Sub("expired.pem");
  ASSERT_TRUE(WriteFileAtomic(expired_ca, (*expired)->CertificatePem()).ok());
  // The client is given this very certificate as its CA, so a lack of trust cannot be the reason
  // for the refusal and the expiry remains.
  HttpClient expired_client(HttpClientOptions{.ca_file = expired_ca});
  auto old = expired_client.Do(Context::Background(),
                               HttpRequest{"GET", (*expired)->url() + "/dev/state", {}, ""});
  ASSERT_FALSE(old.ok());
  EXPECT_NE(old.status().message().find("expired"), std::string::npos) << old.status().message();
}

TEST_F(HttpClientTest, ProxiesFromTheEnvironment) {
  ScriptedServer proxy(ProxyScript);
  auto fleet = devfleet::DevFleet::Start({.tls = true});
  ASSERT_TRUE(fleet.ok());
  std::string ca = dir_.Sub("ca.pem");
  ASSERT_TRUE(WriteFileAtomic(ca, (*fleet)->CertificatePem()).ok());
  ScriptedServer direct(Reply(200, "OK", "{\"via\":\"direct\"}"));

  {
    // https through a CONNECT tunnel; TLS is still verified end to end.
    ScopedEnv env("HTTPS_PROXY", proxy.url());
    // The CA file is needed even through the proxy, because the certificate checked is the fleet
    // server's own.
    HttpClient client(HttpClientOptions{.ca_file = ca});
    auto res = client.Do(Context::Background(),
                         HttpRequest{"GET", (*fleet)->url() + "/dev/state", {}, ""});
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(res->status, 200);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // The proxy sees the target's host and port but not the path "/dev/state", which travels
    // inside the tunnel.
    EXPECT_TRUE(proxy.Requests()[0].head.starts_with(
        "CONNECT 127.0.0.1:" + std::to_string((*fleet)->port()) + " HTTP/1.1"))
        << proxy.Requests()[0].head;

    // HTTPS_PROXY does not apply to http URLs.
    auto plain = client.Do(Context::Background(), HttpRequest{"GET", direct.url(), {}, ""});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->body, "{\"via\":\"direct\"}");
  }
  {
    ScopedEnv env("http_proxy", proxy.url());
    HttpClient client;
    auto res = client.Do(Context::Background(), HttpRequest{"GET", direct.url() + "/p", {}, ""});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->body, "{\"via\":\"proxy\"}");
    // Through a proxy, the request line of a plain http request carries the full URL instead of
    // the path alone.
    EXPECT_TRUE(proxy.Requests().back().head.starts_with("GET " + direct.url() + "/p HTTP/1.1"));

    // The same client goes direct now although http_proxy is still set, which shows that the
    // variables are read again at each request.
    ScopedEnv bypass("NO_PROXY", "127.0.0.1");
    auto skipped = client.Do(Context::Background(), HttpRequest{"GET", direct.url(), {}, ""});
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(skipped->body, "{\"via\":\"direct\"}");
  }
}

// The host a check looks at is the host the client dials (a parser that stops at an
// IPv4 prefix would see 127.0.0.1 in the first case).
TEST(HttpHelpersTest, ParseUrlAsTheClientReadsIt) {
  const struct {
    std::string url;
    std::string scheme, host;
    int port;
  } cases[] = {
      {"http://127.0.0.1.example.com/x", "http", "127.0.0.1.example.com", 80},
      {"HTTPS://[::1]:8443/x?y", "https", "::1", 8443},
      {"http://Tenant.Example:8080", "http", "Tenant.Example", 8080},
      {"https://user:pw@host.example", "https", "host.example", 443},
  };
  for (const auto& c : cases) {
    auto parts = ParseUrl(c.url);
    ASSERT_TRUE(parts.ok()) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
  for (const std::string bad : {"", "not a url", "http://[::1", "http://"}) {
    EXPECT_EQ(ParseUrl(bad).status().message(), "invalid URL") << bad;
  }
}

TEST(HttpHelpersTest, QueryEscape) {
  // The letter "é" is two bytes in UTF-8, C3 and A9, and each byte is escaped separately. The last
  // four characters pass through unchanged.
  EXPECT_EQ(QueryEscape("a b&c=d/é~-._"), "a+b%26c%3Dd%2F%C3%A9~-._");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST(HttpHelpersTest, ReasonPhrase) {
  EXPECT_EQ(ReasonPhrase(401), "Unauthorized");
  EXPECT_EQ(ReasonPhrase(404), "Not Found");
  EXPECT_EQ(ReasonPhrase(502), "Bad Gateway");
  // 599 lies in the range of server errors but has no phrase, so the result is empty rather than a
  // general text.
  EXPECT_EQ(ReasonPhrase(599), "");
}

}  // namespace
}  // namespace plovex::net
