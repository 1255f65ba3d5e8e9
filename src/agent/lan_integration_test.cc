// LAN sharing against the real agent binary: the settings switch, the HTTPS listener
// on port 9443 and the certificate download. These tests bind port 9443 and must not
// run in parallel with other tests that do (CTest resource lock "port9443").

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "common/json.h"
#include "testing/agent_process.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/peer_namespace.h"
#include "testing/private_cups.h"
#include "testing/tcp_sink.h"

namespace plovex::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kHttpsPort = 9443;

std::optional<HttpReply> PostSettings(int port, const std::string& body) {
  return Request(port, "POST", "/v1/settings", "Content-Type: application/json\r\n", body);
}

// One HTTPS request to 127.0.0.1:9443 that trusts only `ca_pem` (when given).
std::optional<HttpReply> HttpsGet(const std::string& target, const std::string& ca_pem,
                                  const std::string& host = "127.0.0.1:9443",
                                  std::string* error = nullptr) {
  HttpConnection conn("127.0.0.1", kHttpsPort);
  if (!conn.connected()) {
    if (error) *error = "connect refused";
    return std::nullopt;
  }
  TlsClientOptions options;
  options.ca_pem = ca_pem;
  options.verify_host = ca_pem.empty() ? "" : "127.0.0.1";
  if (!conn.StartTls(options, error)) return std::nullopt;
  if (!conn.Send("GET " + target + " HTTP/1.1\r\nHost: " + host +
                 "\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  return conn.Read();
}

bool HttpsListening() {
  HttpConnection conn("127.0.0.1", kHttpsPort);
  return conn.connected();
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class LanSharing : public AgentTest {
 protected:
  void SetUp() override {
    if (!HttpsListeningFree()) GTEST_SKIP() << "port 9443 is in use on this computer";
  }
  static bool HttpsListeningFree() { return !HttpsListening(); }
  std::string DataFile(const AgentProcess& agent, const std::string& name) {
    return agent.data_dir() + "/" + name;
  }
};

TEST_F(LanSharing, SettingsRequestsAreChecked) {
  auto agent = StartAgent();
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "invalid JSON"},
      {"{", 400, "invalid JSON"},
      {"[]", 400, "invalid JSON"},
      {"{\"lanShareEnabled\":\"yes\"}", 400, "invalid JSON"},
      {"{\"lanShareEnabled\":1}", 400, "invalid JSON"},
      {"{}", 400, "lanShareEnabled is required"},
      {"{\"lanShareEnabled\":null}", 400, "lanShareEnabled is required"},
      {"{\"other\":true}", 400, "lanShareEnabled is required"},
      // The first JSON value counts; what follows it does not.
      {"{\"lanShareEnabled\":false} trailing", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = PostSettings(agent->port(), c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r->body, "{\"message\":\"" + c.message + "\"}\n") << c.body;
    }
  }
  auto get = Request(agent->port(), "GET", "/v1/settings");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->Header("allow"), "POST");
  EXPECT_FALSE(HttpsListening());
}

TEST_F(LanSharing, SwitchOnServesHttpsAndCertificateThenSwitchOffStopsIt) {
  auto agent = StartAgent();
  auto ca_off = Request(agent->port(), "GET", "/v1/ca.crt");
  ASSERT_TRUE(ca_off);
  EXPECT_EQ(ca_off->status, 404);
  EXPECT_EQ(ca_off->body, "{\"message\":\"LAN sharing is off\"}\n");

  auto on = PostSettings(agent->port(), "{\"lanShareEnabled\":true}");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;
  auto answer = json::DecodeBody(on->body);
  ASSERT_TRUE(answer.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"lanHttpURLs", "lanHttpsURLs", "lanShareEnabled"}));
  EXPECT_EQ((*answer)["lanShareEnabled"], true);
  // The plain listener is on 127.0.0.1 here: LAN devices reach only the HTTPS one.
  EXPECT_TRUE((*answer)["lanHttpURLs"].is_null()) << on->body;

  // The files beside config.json, private to the user.
  for (const char* name : {"lan.crt", "lan.key"}) {
    struct stat st;
    ASSERT_EQ(stat(DataFile(*agent, name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::string crt = ReadAll(DataFile(*agent, "lan.crt"));
  auto ca = Request(agent->port(), "GET", "/v1/ca.crt");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->status, 200);
  EXPECT_EQ(ca->Header("content-type"), "application/x-x509-ca-cert");
  EXPECT_EQ(ca->Header("content-disposition"), "attachment; filename=plovex-print-agent.crt");
  EXPECT_EQ(ca->body, crt);

  // HTTPS with the downloaded certificate as the only trust anchor; the chain runs
  // (security headers), the LAN guard does not exist there.
  std::string error;
  auto health = HttpsGet("/v1/health", ca->body, "127.0.0.1:9443", &error);
  ASSERT_TRUE(health) << error;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->Header("cache-control"), "no-store");
  EXPECT_NE(health->body.find("\"lanShareEnabled\":true"), std::string::npos);
  // A loopback caller without an Origin gets the pairing code on this listener too.
  EXPECT_NE(health->body.find("\"pairingCode\":"), std::string::npos) << health->body;
  // The host check applies on this listener too.
  auto foreign = HttpsGet("/v1/health", "", "evil.example");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);

  // Switching on again: 200, the same listener (one start line in the log).
  auto again = PostSettings(agent->port(), "{\"lanShareEnabled\":true}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(Count(ReadAll(DataFile(*agent, "agent.log")), "LAN sharing on https://0.0.0.0:9443"),
            1);

  auto off = PostSettings(agent->port(), "{\"lanShareEnabled\":false}");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  EXPECT_NE(off->body.find("\"lanShareEnabled\":false}"), std::string::npos) << off->body;
  EXPECT_FALSE(HttpsListening());
  auto ca_again = Request(agent->port(), "GET", "/v1/ca.crt");
  ASSERT_TRUE(ca_again);
  EXPECT_EQ(ca_again->status, 404);
}

TEST_F(LanSharing, AgentVersionsTls12And13AndRefusesTls11) {
  auto agent = StartAgent();
  ASSERT_EQ(PostSettings(agent->port(), "{\"lanShareEnabled\":true}")->status, 200);
  struct Case {
    int version;
    bool accepted;
  } cases[] = {{TLS1_3_VERSION, true}, {TLS1_2_VERSION, true}, {TLS1_1_VERSION, false}};
  for (const auto& c : cases) {
    HttpConnection conn("127.0.0.1", kHttpsPort);
    TlsClientOptions options;
    options.min_version = options.max_version = c.version;
    options.lowest_security = true;  // the client really offers the old version
    std::string error;
    EXPECT_EQ(conn.StartTls(options, &error), c.accepted) << c.version << " " << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("protocol version"), std::string::npos) << error;
    }
  }
}

TEST_F(LanSharing, SharingOnAtStartStartsHttpsAndTakenPortGives500) {
  {
    auto agent = StartAgent();
    ASSERT_EQ(PostSettings(agent->port(), "{\"lanShareEnabled\":true}")->status, 200);
  }
  {
    // Restart with sharing stored on: the listener comes up at start.
    auto agent = StartAgent();
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = HttpsGet("/v1/health", "").has_value();
      if (!up) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up) << agent->Stderr();
  }
  // Another program holds 9443.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kHttpsPort);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto agent = StartAgent();
  EXPECT_NE(agent->Stderr().find("LAN HTTPS did not start: listen tcp 0.0.0.0:9443: bind: address "
                                 "already in use"),
            std::string::npos)
      << agent->Stderr();
  ASSERT_EQ(PostSettings(agent->port(), "{\"lanShareEnabled\":false}")->status, 200);
  auto on = PostSettings(agent->port(), "{\"lanShareEnabled\":true}");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 500);
  EXPECT_EQ(on->body, "{\"message\":\"listen tcp 0.0.0.0:9443: bind: address already in use\"}\n");
  // The flag stays on.
  auto health = Request(agent->port(), "GET", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find("\"lanShareEnabled\":true"), std::string::npos);
  EXPECT_NE(ReadAll(DataFile(*agent, "config.json")).find("\"lanShareEnabled\": true"),
            std::string::npos);
  close(fd);
}

// Requests that switch at the same moment: the listener ends in the state stored last.
TEST_F(LanSharing, ConcurrentSwitchesEndInTheStoredState) {
  auto agent = StartAgent();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      PostSettings(agent->port(),
                   i % 2 ? "{\"lanShareEnabled\":true}" : "{\"lanShareEnabled\":false}");
    });
  }
  for (auto& t : threads) t.join();
  bool stored_on = ReadAll(DataFile(*agent, "config.json")).find("\"lanShareEnabled\": true") !=
                   std::string::npos;
  EXPECT_EQ(HttpsListening(), stored_on);
}

// A flood of TLS clients (idle TCP, half handshakes, garbage) leaves the plain
// listener answering, and each is dropped by the header time-out.
TEST_F(LanSharing, TlsFloodLeavesPlainListenerAnswering) {
  auto agent = StartAgent();
  ASSERT_EQ(PostSettings(agent->port(), "{\"lanShareEnabled\":true}")->status, 200);
  std::vector<std::unique_ptr<HttpConnection>> flood;
  for (int i = 0; i < 600; ++i) {
    auto conn = std::make_unique<HttpConnection>("127.0.0.1", kHttpsPort);
    if (i % 3 == 1) conn->Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
    if (i % 3 == 2) conn->Send("GET / HTTP/1.1\r\n");
    flood.push_back(std::move(conn));
  }
  auto health = Request(agent->port(), "GET", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  flood.clear();
  std::string error;
  auto tls = HttpsGet("/v1/health", "", "127.0.0.1:9443", &error);
  ASSERT_TRUE(tls) << error;
  EXPECT_EQ(tls->status, 200);
}

// A second network host (a network namespace): with sharing on it trusts the
// downloaded certificate and lists printers with a token over HTTPS; settings stay
// refused to it; once sharing is off it gets the LAN guard's 403 over plain HTTP.
TEST_F(LanSharing, SecondHostListsPrintersOverHttpsAfterTrustingTheCertificate) {
  if (!PeerNamespace::Available() || !PrivateCups::Installed()) {
    GTEST_SKIP() << "needs root, ip netns and cupsd";
  }
  PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  PrivateCups cups;
  ASSERT_TRUE(cups.Start().ok()) << cups.ErrorLog();
  TcpSink sink;
  ASSERT_TRUE(cups.AddRawQueue("Receipt_80", sink.port()).ok());
  int port = FreePort();
  auto agent = StartAgent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)},
                           {"PLOVEX_AGENT_TOKEN", "s3cret"},
                           {"CUPS_SERVER", cups.socket_path()}});
  const std::string http = "http://" + peer.host_ip() + ":" + std::to_string(port);
  const std::string https = "https://" + peer.host_ip() + ":9443";
  const std::string out = home_.path() + "/peer.out";
  const std::string ca = home_.path() + "/peer-ca.pem";
  // curl in the namespace; the answer body goes to `out`, the status is returned.
  auto peer_curl = [&](const std::string& args) -> std::string {
    std::string status_file = home_.path() + "/peer.status";
    unlink(status_file.c_str());
    peer.Run("curl -s -m 10 -o " + out + " -w '%{http_code}' " + args + " > " + status_file);
    return ReadAll(status_file);
  };

  auto on = PostSettings(port, "{\"lanShareEnabled\":true}");
  ASSERT_TRUE(on);
  ASSERT_EQ(on->status, 200) << on->body;
  // This computer's veth address is one of its LAN addresses.
  EXPECT_NE(on->body.find("\"" + http + "\""), std::string::npos) << on->body;
  EXPECT_NE(on->body.find("\"" + https + "\""), std::string::npos) << on->body;

  // Trust the downloaded certificate, then list printers: curl checks that the
  // certificate names the address it dialled.
  ASSERT_EQ(peer_curl(http + "/v1/ca.crt"), "200");
  ASSERT_EQ(rename(out.c_str(), ca.c_str()), 0);
  EXPECT_EQ(ReadAll(ca), ReadAll(agent->data_dir() + "/lan.crt"));
  EXPECT_EQ(peer_curl("--cacert " + ca + " " + https + "/v1/printers"), "401");
  EXPECT_EQ(
      peer_curl("--cacert " + ca + " -H 'Authorization: Bearer s3cret' " + https + "/v1/printers"),
      "200");
  EXPECT_NE(ReadAll(out).find("\"Receipt_80\""), std::string::npos) << ReadAll(out);

  // A LAN device gets health, but neither the pairing code nor the LAN addresses,
  // on either listener: it pairs with the code the user reads on this computer.
  for (const std::string& base : {http, https}) {
    EXPECT_EQ(peer_curl("--cacert " + ca + " " + base + "/v1/health"), "200") << base;
    std::string body = ReadAll(out);
    EXPECT_EQ(body.find("\"pairingCode\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"lanHttpURLs\":null"), std::string::npos) << body;
    EXPECT_NE(body.find("\"lanHttpsURLs\":null"), std::string::npos) << body;
  }

  // The computer's mDNS name is a name for LAN devices only: a page of this computer
  // that uses it may have been answered by any host of the network (DNS rebinding).
  char hostname[256] = {};
  ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
  const std::string mdns = std::string(hostname).substr(0, std::string(hostname).find('.')) +
                           ".local:" + std::to_string(port);
  EXPECT_EQ(peer_curl("-H 'Host: " + mdns + "' " + http + "/v1/health"), "200");
  {
    HttpConnection local("127.0.0.1", port);
    ASSERT_TRUE(
        local.Send("GET /v1/health HTTP/1.1\r\nHost: " + mdns + "\r\nConnection: close\r\n\r\n"));
    auto refused = local.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "{\"message\":\"host not allowed\"}\n");
  }

  // Settings only from this computer, over either listener.
  for (const std::string& base : {http, https}) {
    EXPECT_EQ(peer_curl("--cacert " + ca +
                        " -X POST -H 'Content-Type: application/json' -d "
                        "'{\"lanShareEnabled\":false}' " +
                        base + "/v1/settings"),
              "403")
        << base;
    EXPECT_EQ(ReadAll(out), "{\"message\":\"settings can only be changed on this computer\"}\n");
  }

  ASSERT_EQ(PostSettings(port, "{\"lanShareEnabled\":false}")->status, 200);
  EXPECT_EQ(peer_curl(http + "/v1/health"), "403");
  EXPECT_NE(ReadAll(out).find("Share printers on this network"), std::string::npos);
  EXPECT_EQ(peer_curl("--cacert " + ca + " " + https + "/v1/health"), "000");  // refused
}

// One paired LAN device opened every event stream the agent had (32 connections on
// each listener) and the user's own status page got 503. A device holds 4 now, over
// both listeners, and the user's own page still opens its stream.
TEST_F(LanSharing, ALanDeviceHoldsAFewEventStreamsAndTheOwnPageStillOpensOne) {
  if (!PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  PeerNamespace device;
  ASSERT_TRUE(device.ok());
  const int port = FreePort();
  auto agent = StartAgent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)},
                           {"PLOVEX_AGENT_TOKEN", "s3cret"},
                           {"CUPS_SERVER", "/nonexistent/cups.sock"}});
  ASSERT_EQ(PostSettings(port, "{\"lanShareEnabled\":true}")->status, 200);
  ASSERT_TRUE(Eventually([] { return HttpsListening(); }));
  const std::string request = "GET /v1/events HTTP/1.1\r\nHost: " + device.host_ip() +
                              "\r\nAuthorization: Bearer s3cret\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> held;
  std::map<int, int> answers;  // status -> count
  std::thread([&] {
    if (!device.EnterFromThisThread()) return;
    for (int i = 0; i < 64; ++i) {
      const bool tls = i % 2 == 1;
      auto conn = std::make_unique<HttpConnection>(device.host_ip(), tls ? kHttpsPort : port);
      if (!conn->connected() || (tls && !conn->StartTls()) || !conn->Send(request)) {
        answers[0]++;
        continue;
      }
      auto head = conn->Read();
      answers[head ? head->status : 0]++;
      if (head && head->status == 200) held.push_back(std::move(conn));
    }
  }).join();
  EXPECT_EQ(answers[200], 4);
  EXPECT_EQ(answers[503], 60);
  // The user's own page (loopback, its own origin, no token).
  HttpConnection own("127.0.0.1", port);
  ASSERT_TRUE(own.Send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  auto head = own.Read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Sharing off: the device's streams end, over both listeners (the plain one stays
  // open for this computer); the own page's goes on.
  ASSERT_EQ(PostSettings(port, "{\"lanShareEnabled\":false}")->status, 200);
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->WaitClosed(5s)) << i;
  EXPECT_FALSE(own.WaitClosed(300ms));
}

// The answers another user account of this computer gets: requests made from a child
// process that has become the user "nobody" (65534), over loopback. Each answer is
// "<status> <body>"; "none" when there was no answer.
std::vector<std::string> AsOtherUser(int port, const std::string& guessed_code) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto text = [](const std::optional<HttpReply>& r) {
      return r ? std::to_string(r->status) + " " + r->body : std::string("none");
    };
    std::string all;
    for (const std::string& answer :
         {text(Request(port, "GET", "/health")), text(Request(port, "GET", "/v1/pairings")),
          text(Request(port, "GET", "/v1/printers")),
          text(PostSettings(port, "{\"lanShareEnabled\":false}")),
          text(Request(port, "POST", "/v1/pair", "Content-Type: application/json\r\n",
                       "{\"pairingCode\":\"" + guessed_code + "\",\"clientId\":\"x\"}"))}) {
      all += answer;
      all += '\0';
    }
    ssize_t ignored = write(out[1], all.data(), all.size());
    (void)ignored;
    _exit(0);
  }
  close(out[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::vector<std::string> answers;
  for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    answers.push_back(all.substr(start, end - start));
  }
  return answers;
}

// Another account of this computer is not this computer's user: with sharing off the
// LAN guard refuses it; with sharing on it is a LAN peer: no pairing code in health,
// no pairing list or printers without a token, no settings, and a guessed code fails.
TEST_F(LanSharing, AnotherLocalAccountIsALanPeer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  auto agent = StartAgent();
  // This account sees the code.
  auto own = Request(agent->port(), "GET", "/health");
  ASSERT_TRUE(own);
  EXPECT_NE(own->body.find("\"pairingCode\""), std::string::npos);

  auto off = AsOtherUser(agent->port(), "000000");
  ASSERT_EQ(off.size(), 5u);
  for (const auto& answer : off) EXPECT_TRUE(answer.starts_with("403 ")) << answer;

  ASSERT_EQ(PostSettings(agent->port(), "{\"lanShareEnabled\":true}")->status, 200);
  auto on = AsOtherUser(agent->port(), "000000");
  ASSERT_EQ(on.size(), 5u);
  EXPECT_TRUE(on[0].starts_with("200 ")) << on[0];
  EXPECT_EQ(on[0].find("pairingCode"), std::string::npos) << on[0];
  EXPECT_EQ(on[0].find("lanHttpURLs\":["), std::string::npos) << on[0];
  EXPECT_TRUE(on[1].starts_with("401 ")) << on[1];
  EXPECT_TRUE(on[2].starts_with("401 ")) << on[2];
  EXPECT_TRUE(on[3].starts_with("403 ")) << on[3];
  EXPECT_TRUE(on[4].starts_with("401 ")) << on[4];  // a guessed code
  // Sharing is still on: the other account's settings request changed nothing.
  auto health = Request(agent->port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find("\"lanShareEnabled\":true"), std::string::npos);
  ASSERT_EQ(PostSettings(agent->port(), "{\"lanShareEnabled\":false}")->status, 200);
}

// The attack: four LAN hosts send wrong pairing codes as fast as they can. Each gets
// its own five tries a minute; a LAN device and a new web app that come with the
// right code pair at once all the same.
TEST_F(LanSharing, WrongCodesFromFourHostsLockOutNobodyElse) {
  if (!PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  std::vector<std::unique_ptr<PeerNamespace>> attackers;
  for (int i = 0; i < 4; ++i) attackers.push_back(std::make_unique<PeerNamespace>());
  PeerNamespace device;
  for (const auto& a : attackers) ASSERT_TRUE(a->ok());
  ASSERT_TRUE(device.ok());
  const int port = FreePort();
  auto agent = StartAgent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)}});
  ASSERT_EQ(PostSettings(port, "{\"lanShareEnabled\":true}")->status, 200);
  auto code = [&] {
    auto health = Request(port, "GET", "/health");
    auto doc = json::Parse(health ? health->body : "");
    std::string value;
    if (doc.ok()) json::GetString(*doc, "pairingCode", &value).IgnoreError();
    return value;
  };
  const std::string right = code();
  ASSERT_EQ(right.size(), 6u);
  const std::string wrong = right == "000000" ? "000001" : "000000";
  auto pair_body = [](const std::string& c, const std::string& id) {
    return "{\"pairingCode\":\"" + c + "\",\"clientId\":\"" + id + "\"}";
  };

  std::atomic<bool> stop{false};
  std::atomic<int> total_failures{0};
  std::vector<std::future<std::pair<int, int>>> attacks;  // (401s, 429s) per host
  for (const auto& a : attackers) {
    PeerNamespace* ns = a.get();
    attacks.push_back(std::async(std::launch::async, [&, ns] {
      std::pair<int, int> counts{0, 0};
      if (!ns->EnterFromThisThread()) return counts;
      while (!stop) {
        auto r = Request(port, "POST", "/v1/pair", "Content-Type: application/json\r\n",
                         pair_body(wrong, "guess"), ns->host_ip());
        if (r && r->status == 401) {
          ++counts.first;
          ++total_failures;
        } else if (r && r->status == 429) {
          ++counts.second;
        }
      }
      return counts;
    }));
  }
  // Once the four together have failed more often than any ceiling allows.
  ASSERT_TRUE(Eventually([&] { return total_failures.load() >= 20; }, 30s));
  const auto start = std::chrono::steady_clock::now();
  auto device_pair =
      std::async(std::launch::async, [&] {
        EXPECT_TRUE(device.EnterFromThisThread());
        return Request(port, "POST", "/v1/pair", "Content-Type: application/json\r\n",
                       pair_body(right, "tablet"), device.host_ip());
      }).get();
  ASSERT_TRUE(device_pair);
  EXPECT_EQ(device_pair->status, 201) << device_pair->body;
  // A new web app on this computer, from an origin the agent does not trust yet.
  const std::string next = code();
  auto app_pair = Request(port, "POST", "/v1/pair",
                          "Content-Type: application/json\r\nOrigin: https://newapp.example\r\n",
                          pair_body(next, "newapp"));
  ASSERT_TRUE(app_pair);
  EXPECT_EQ(app_pair->status, 201) << app_pair->body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  stop = true;
  for (auto& attack : attacks) {
    auto [failed, refused] = attack.get();
    // Within a minute each host had its five tries and was refused after them.
    EXPECT_EQ(failed, 5);
    EXPECT_GT(refused, 0);
  }
  ASSERT_EQ(PostSettings(port, "{\"lanShareEnabled\":false}")->status, 200);
}

}  // namespace
}  // namespace plovex::testing
