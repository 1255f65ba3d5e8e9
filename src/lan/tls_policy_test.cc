// The HTTPS listener's protocol and cipher policy, by real handshakes on loopback.

#include "lan/tls_policy.h"

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "http/server.h"
#include "lan/certificate.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace plovex::lan {
namespace {

using namespace std::chrono_literals;

// Serves "ok" over HTTPS on loopback for the lifetime of the object, running the blocking Serve on
// a thread of its own.
class TlsServer {
 public:
  TlsServer() : server_(Handler(), Options()) {
    // Port 0 lets the system pick a free port, which port() reports afterwards. Listening before
    // the thread starts means a client can connect as soon as the constructor returns.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").ok());
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~TlsServer() {
    // Shutdown makes Serve return; the wait then keeps server_ from being destroyed while the
    // thread still uses it.
    server_.Shutdown(std::chrono::steady_clock::now() + 5s).IgnoreError();
    serve_.wait();
  }
  int port() const { return server_.port(); }

 private:
  static http::Handler Handler() {
    return http::HandlerOf([](http::Request&, http::Response& res) {
      res.status = 200;
      res.body = "ok";
    });
  }
  static http::ServerOptions Options() {
    // The directory matters only while the pair is made, because the options carry the PEM text
    // itself.
    testing::TempDir dir;
    auto pair = GenerateLanCertificate(TlsPathsFor(dir.Sub("config.json")), {});
    EXPECT_TRUE(pair.ok());
    http::ServerOptions options;
    options.tls = http::TlsIdentity{pair->cert_pem, pair->key_pem};
    return options;
  }

  http::HttpServer server_;
  std::future<Status> serve_;
};

// One client offer and whether the handshake must succeed.
struct Case {
  const char* what;
  int version;
  const char* ciphers;  // offered in TLS 1.2; empty: the client's default
  bool accepted;
};

TEST(TlsPolicy, OnlyAeadSuitesInTls12AndTls13AsBefore) {
  TlsServer server;
  const Case cases[] = {
      {"CBC with SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {"CBC with SHA-256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      {"CBC with SHA-384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", false},
      {"AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"TLS 1.2 default offer", TLS1_2_VERSION, "", true},
      {"TLS 1.3", TLS1_3_VERSION, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpConnection conn("127.0.0.1", server.port());
    ASSERT_TRUE(conn.connected());
    testing::TlsClientOptions options;
    // Pins the client to one version, so a refused TLS 1.2 offer cannot succeed by moving up to
    // TLS 1.3.
    options.min_version = options.max_version = c.version;
    options.lowest_security = !c.accepted;  // the client really offers the old suite
    options.cipher_list = c.ciphers;
    std::string error;
    const bool ok = conn.StartTls(options, &error);
    EXPECT_EQ(ok, c.accepted) << error;
    // A refused handshake ends the case here; an accepted one must also show the expected version
    // and carry a whole request and reply.
    if (!ok) continue;
    EXPECT_EQ(conn.TlsVersion(), c.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = conn.Read(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
  }
}

}  // namespace
}  // namespace plovex::lan
