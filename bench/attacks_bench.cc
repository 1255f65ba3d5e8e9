// Attacks on the running agent (PLOVEX_AGENT_BIN), at full size; run it through
// bench/attacks. Each scenario runs a fresh agent and prints its peak resident memory
// above idle (VmHWM minus VmRSS before the attack) and the slowest answer to a loopback
// GET /health taken while the attack runs.
//
//   attacks_bench            all scenarios (the LAN ones need root and ip netns);
//                            ATTACKS=24 runs only (2) and (4)
//   attacks_bench --peer HOST PORT MODE N SECONDS
//                            the LAN side, run inside the peer namespace (below)
//
// (1) 4 x 24 MB of "[" posted to /v1/pair at once (a web page can do this: no preflight);
// (2) 520 connections from one LAN address, each declaring a 25 MB job body and sending
//     it one byte a second (LAN sharing off);
// (3) 40 connections from one LAN address sending near-complete 24 MiB job bodies,
//     then stalling (LAN sharing off);
// (4) the 16 MiB job: peak memory and time from the request's start to the printer
//     (a TCP sink) having all of it;
// (5) one LAN host holding idle connections from 16 IPv6 addresses of one /64 (32
//     each, half of them keep-alive after one request, half never asking; reopened
//     every second once closed) while another LAN device checks health
//     over HTTPS and plain HTTP (sharing on): the device's success rate;
// (6) four LAN hosts sending wrong pairing codes at full speed while another device
//     checks health and then pairs with the right code: the time until it pairs;
// (7) raw TCP jobs to the agent's own ports, loopback ports below 1024 and the
//     instance-metadata address, from loopback at full speed, the agent in a namespace
//     of its own with a listener on every such address: refused/total, what was
//     delivered, and a legitimate LAN device's health checks meanwhile;
// (8) as (6), the wrong codes from one LAN host with 16 IPv6 addresses of one /64;
// (9) a hostile tenant whose every claim is 150,000 small jobs (about 26 MiB), for
//     30 s: peak memory, the slowest health answer, the jobs taken and acknowledged;
// (a) a token holder posting 20 jobs with 8 MiB ids, one after the other: the answers,
//     peak memory, what the job store and the log grew by, the job listing's size and
//     the time of a clean stop;
// (b) a hostile tenant whose every claim is 3 jobs with 8 MiB ids (24 MiB), for 30 s:
//     peak memory, what the job store and the log grew by, the acknowledgements;
// (c) one paired LAN device opening 64 event streams (32 over plain HTTP, 32 over
//     HTTPS) and keeping them, then twelve more devices doing the same, while the
//     user's own status page opens its stream: how many each got, whether and how fast
//     the page's stream opened.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "dev_tenant/dev_tenant.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/peer_namespace.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace {

using namespace plovex::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kToken[] = "bench-token";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User plus system CPU time the process has used, in ms.
double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The agent with the benchmark's token, and its resident memory once start-up settled.
struct Agent : BenchAgent {
  explicit Agent(std::map<std::string, std::string> env = {}) : BenchAgent(kToken, std::move(env)) {
    // Let the start-up work (first printer listing) settle before "idle" is read.
    std::this_thread::sleep_for(500ms);
    idle_kib = ProcStatusField(pid(), "VmRSS");
  }
  double PeakAboveIdleMiB() const { return (ProcStatusField(pid(), "VmHWM") - idle_kib) / 1024.0; }
  long idle_kib = 0;
};

// A raw TCP connection (blocking), for attack traffic that must not wait for answers.
int Connect(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The slowest of `rounds` loopback health answers, each on a fresh connection, taken
// every 100 ms; -1 when one failed.
double HealthUnderAttack(int port, int rounds) {
  double worst = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto reply = Request(port, "GET", "/health");
    if (!reply || reply->status != 200) return -1;
    worst = std::max(worst, Ms(Clock::now() - start));
    std::this_thread::sleep_for(100ms);
  }
  return worst;
}

std::string JobHeader(size_t length, bool token) {
  return "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (token ? "Authorization: Bearer " + std::string(kToken) + "\r\n" : std::string()) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

void PairBrackets() {
  std::printf("== (1) 4 x 24 MB of \"[\" to /v1/pair at once ==\n");
  Agent agent;
  const std::string body(24'000'000, '[');
  const std::string header =
      "POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example"
      "\r\nContent-Type: text/plain\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> attackers;
  std::vector<std::string> statuses(4);
  for (int i = 0; i < 4; ++i) {
    attackers.emplace_back([&, i] {
      HttpConnection conn("127.0.0.1", agent.port());
      conn.Send(header);
      conn.Send(body);  // may fail once the agent has answered and closed
      auto reply = conn.Read(30s);
      statuses[i] = reply ? reply->status_line + " " + reply->body.substr(0, 40) : "no answer";
      answered++;
    });
  }
  double health = HealthUnderAttack(agent.port(), 10);
  for (auto& t : attackers) t.join();
  std::printf("answers: %s", statuses[0].c_str());
  std::printf("slowest loopback /health under attack: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB (idle %.1f MiB)\n\n", agent.PeakAboveIdleMiB(),
              agent.idle_kib / 1024.0);
}

// The LAN side of (2) and (3), run inside the peer namespace: opens `n` connections
// and attacks for `seconds`; prints how many the agent answered and how many it
// closed without an answer.
int PeerMain(const std::string& host, int port, const std::string& mode, int n, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(host, port);
    if (fd >= 0) fds.push_back(fd);
  }
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  if (mode == "slow") {
    // Header of a 25 MB body, then one byte a second.
    for (int fd : fds)
      SendAll(fd, JobHeader(25'000'000, false).data(), JobHeader(25'000'000, false).size());
    while (Clock::now() < end) {
      for (int fd : fds) send(fd, "[", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(1s);
    }
  } else {
    // Near-complete 24 MiB bodies, then silence.
    constexpr size_t kLength = 25'165'824 - 10;
    const std::string chunk(1 << 20, 'A');
    for (int fd : fds) {
      senders.emplace_back([fd, &chunk] {
        std::string header = JobHeader(kLength, true);
        if (!SendAll(fd, header.data(), header.size())) return;
        size_t left = kLength - 100;
        while (left > 0) {
          size_t k = std::min(left, chunk.size());
          if (!SendAll(fd, chunk.data(), k)) return;
          left -= k;
        }
      });
    }
    for (auto& t : senders) t.join();
    while (Clock::now() < end) std::this_thread::sleep_for(200ms);
  }
  int answered = 0, closed = 0;
  for (int fd : fds) {
    char buf[16];
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      answered++;
    } else if (r == 0) {
      closed++;
    }
    close(fd);
  }
  std::printf("peer: %zu connected, %d answered, %d closed without answer, %zu still open\n",
              fds.size(), answered, closed, fds.size() - answered - closed);
  return 0;
}

void LanAttack(const char* self, const char* title, const std::string& mode, int n, int seconds) {
  std::printf("== %s ==\n", title);
  if (!PeerNamespace::Available()) {
    std::printf("skipped: needs root and ip netns\n\n");
    return;
  }
  PeerNamespace peer;
  if (!peer.ok()) {
    std::printf("skipped: the peer namespace could not be made\n\n");
    return;
  }
  int port = FreePort();
  Agent agent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)}});
  std::thread lan([&] {
    peer.Run(std::string(self) + " --peer " + peer.host_ip() + " " + std::to_string(port) + " " +
             mode + " " + std::to_string(n) + " " + std::to_string(seconds));
  });
  std::this_thread::sleep_for(1s);  // the connections are open
  double health = HealthUnderAttack(agent.port(), (seconds - 2) * 10 / 2);
  lan.join();
  std::printf("slowest loopback /health under attack: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB\n\n", agent.PeakAboveIdleMiB());
}

void LargeJob() {
  std::printf("== (4) one 16 MiB PDF job to a TCP sink ==\n");
  TcpSink sink;
  Agent agent;
  std::string payload(16u << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
  payload.replace(0, 9, "%PDF-1.4\n");
  nlohmann::json job = {{"id", "large"},        {"clientId", "bench"},
                        {"destination", "tcp"}, {"address", sink.address()},
                        {"contentType", "pdf"}, {"payloadBase64", plovex::EncodeBase64(payload)},
                        {"copies", 1}};
  std::string body = job.dump();
  std::string request = JobHeader(body.size(), true) + body;
  const double cpu_before = CpuMs(agent.pid());
  auto start = Clock::now();
  HttpConnection conn("127.0.0.1", agent.port());
  auto reply = conn.Send(request) ? conn.Read(60s) : std::nullopt;
  double accepted = Ms(Clock::now() - start);
  if (!reply || reply->status != 202) {
    std::printf("submission failed: %s\n\n", reply ? reply->body.c_str() : "no answer");
    return;
  }
  // The printer has it when the sink holds every byte.
  double at_printer = -1;
  while (Ms(Clock::now() - start) < 60'000) {
    auto got = sink.Received();
    if (!got.empty() && got[0].size() >= payload.size()) {
      at_printer = Ms(Clock::now() - start);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  bool same = !sink.Received().empty() && sink.Received()[0] == payload;
  std::printf("202 after %.0f ms; printer has all %zu bytes after %.0f ms%s\n", accepted,
              payload.size(), at_printer, same ? "" : " (payload differs!)");
  std::printf("agent CPU (user+system) for the job: %.0f ms\n", CpuMs(agent.pid()) - cpu_before);
  std::printf("peak RSS above idle: %.1f MiB\n\n", agent.PeakAboveIdleMiB());
}

// Points the agent's tenant pull at `tenant`; false (and said) when that is refused.
bool PullFrom(const Agent& agent, const plovex::devtenant::DevTenant& tenant) {
  const std::string config =
      nlohmann::json{{"tenant_url", tenant.url()}, {"secret", tenant.secret()}}.dump();
  auto set = Request(agent.port(), "POST", "/v1/pull-config",
                     "Authorization: Bearer " + std::string(kToken) + "\r\n", config);
  if (set && set->status == 200) return true;
  std::printf("pull-config failed\n\n");
  return false;
}

void HostileClaim() {
  std::printf("== (9) a tenant claiming 150,000 jobs (26 MiB) at every cycle, for 30 s ==\n");
  auto tenant = plovex::devtenant::DevTenant::Start({});
  if (!tenant.ok()) {
    std::printf("dev tenant: %s\n\n", tenant.status().message().c_str());
    return;
  }
  nlohmann::json jobs = nlohmann::json::array();
  const std::string payload = plovex::EncodeBase64("receipt!");
  for (int i = 0; i < 150'000; ++i) {
    jobs.push_back({{"id", i + 1},
                    {"payload",
                     {{"id", "hostile-" + std::to_string(i)},
                      {"clientId", "tenant"},
                      {"destination", "tcp"},
                      {"address", "127.0.0.1:9100"},  // refused: pulled jobs never print here
                      {"contentType", "escpos"},
                      {"payloadBase64", payload},
                      {"copies", 1}}}});
  }
  const std::string body = nlohmann::json{{"ok", true}, {"jobs", jobs}, {"error", ""}}.dump();
  (*tenant)->SetClaimAnswer(200, body);
  Agent agent;
  if (!PullFrom(agent, **tenant)) return;
  double health = HealthUnderAttack(agent.port(), 300);
  size_t claims = 0, acks = 0;
  for (const auto& r : (*tenant)->Requests()) {
    claims += r.target.rfind("/Print_agent/claim", 0) == 0 ? 1 : 0;
    acks += r.target == "/Print_agent/ack" ? 1 : 0;
  }
  std::printf("claim answer: %.1f MiB; claims: %zu; acknowledgements: %zu\n",
              body.size() / 1048576.0, claims, acks);
  std::printf("slowest loopback /health meanwhile: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB (idle %.1f MiB)\n\n", agent.PeakAboveIdleMiB(),
              agent.idle_kib / 1024.0);
}

// Bytes of the job store under the data directory `dir` (jobs.json, its journal and
// its spool folder), and of its log files.
struct DataBytes {
  double store = 0, log = 0;
};
DataBytes DataDirBytes(const std::string& dir) {
  DataBytes out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string rel = it->path().lexically_relative(dir).string();
    const double bytes = static_cast<double>(it->file_size(ec));
    if (rel.rfind("jobs", 0) == 0) out.store += bytes;
    if (rel.rfind("agent.log", 0) == 0) out.log += bytes;
  }
  return out;
}

void PrintGrowth(const DataBytes& before, const DataBytes& after) {
  std::printf("job store grew by: %.1f KiB; agent.log by %.1f KiB\n",
              (after.store - before.store) / 1024.0, (after.log - before.log) / 1024.0);
}

// A job whose id is `id_bytes` long, to a printer on the network.
nlohmann::json HugeIdJob(char fill, size_t id_bytes) {
  return {{"id", std::string(id_bytes, fill)},
          {"clientId", "bench"},
          {"destination", "tcp"},
          {"address", "192.0.2.10:9100"},
          {"contentType", "escpos"},
          {"payloadBase64", plovex::EncodeBase64("hi")},
          {"copies", 1}};
}

void HugeIdsFromATokenHolder() {
  std::printf("== (a) 20 jobs with 8 MiB ids from a token holder, one after the other ==\n");
  Agent agent;
  const std::string data = agent.process->data_dir();
  const DataBytes before = DataDirBytes(data);
  std::atomic<bool> done{false};
  std::map<std::string, int> answers;
  std::thread attacker([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string body = HugeIdJob(static_cast<char>('a' + i), 8u << 20).dump();
      HttpConnection conn("127.0.0.1", agent.port());
      auto reply = conn.Send(JobHeader(body.size(), true) + body) ? conn.Read(60s) : std::nullopt;
      std::string answer = "no answer";
      if (reply) {
        answer = std::to_string(reply->status) + " " + reply->body.substr(0, 50);
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
      }
      answers[answer]++;
    }
    done = true;
  });
  double health = 0;
  while (!done) health = std::max(health, HealthUnderAttack(agent.port(), 1));
  attacker.join();
  for (const auto& [answer, n] : answers) std::printf("  %2d x %s\n", n, answer.c_str());
  auto list = Request(agent.port(), "GET", "/v1/jobs?limit=1000",
                      "Authorization: Bearer " + std::string(kToken) + "\r\n");
  std::printf("job listing afterwards: %zu bytes\n", list ? list->body.size() : 0);
  PrintGrowth(before, DataDirBytes(data));
  std::printf("slowest loopback /health under attack: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB (idle %.1f MiB)\n", agent.PeakAboveIdleMiB(),
              agent.idle_kib / 1024.0);
  auto stop_start = Clock::now();
  agent.process->Signal(SIGTERM);
  agent.process->Wait(60s);
  std::printf("clean stop: %.0f ms\n\n", Ms(Clock::now() - stop_start));
}

void HugeIdsFromATenant() {
  std::printf(
      "== (b) a tenant claiming 3 jobs with 8 MiB ids (24 MiB) at every cycle, for 30 s ==\n");
  auto tenant = plovex::devtenant::DevTenant::Start({});
  if (!tenant.ok()) {
    std::printf("dev tenant: %s\n\n", tenant.status().message().c_str());
    return;
  }
  nlohmann::json jobs = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) {
    jobs.push_back({{"id", i + 1}, {"payload", HugeIdJob(static_cast<char>('a' + i), 8u << 20)}});
  }
  const std::string body = nlohmann::json{{"ok", true}, {"jobs", jobs}, {"error", ""}}.dump();
  jobs = nlohmann::json();
  (*tenant)->SetClaimAnswer(200, body);
  Agent agent;
  const std::string data = agent.process->data_dir();
  if (!PullFrom(agent, **tenant)) return;
  const DataBytes before = DataDirBytes(data);
  double health = HealthUnderAttack(agent.port(), 300);
  size_t claims = 0, acks = 0;
  std::map<std::string, int> errors;
  for (const auto& r : (*tenant)->Requests()) {
    claims += r.target.rfind("/Print_agent/claim", 0) == 0 ? 1 : 0;
    if (r.target != "/Print_agent/ack") continue;
    ++acks;
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (doc.is_object()) errors[doc.value("status", "") + " " + doc.value("error", "")]++;
  }
  std::printf("claim answer: %.1f MiB; claims: %zu; acknowledgements: %zu\n",
              body.size() / 1048576.0, claims, acks);
  for (const auto& [ack, n] : errors) std::printf("  %4d x %s\n", n, ack.c_str());
  PrintGrowth(before, DataDirBytes(data));
  std::printf("slowest loopback /health meanwhile: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB (idle %.1f MiB)\n\n", agent.PeakAboveIdleMiB(),
              agent.idle_kib / 1024.0);
}

// Runs `fn` on a thread of its own inside `ns`: the sockets it makes come from there.
template <typename F>
std::thread InNamespace(const PeerNamespace& ns, F fn) {
  return std::thread([&ns, fn = std::move(fn)]() mutable {
    if (ns.EnterFromThisThread()) fn();
  });
}

// (c) LAN devices holding event streams while the user's own page opens one.
void EventSlots() {
  std::printf("== (c) LAN devices holding event streams while the own page opens one ==\n");
  if (!PeerNamespace::Available()) {
    std::printf("skipped: needs root and ip netns\n\n");
    return;
  }
  std::vector<std::unique_ptr<PeerNamespace>> devices;
  for (int i = 0; i < 13; ++i) devices.push_back(std::make_unique<PeerNamespace>());
  for (const auto& d : devices) {
    if (!d->ok()) {
      std::printf("skipped: the peer namespaces could not be made\n\n");
      return;
    }
  }
  const int port = FreePort();
  Agent agent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)},
               {"CUPS_SERVER", "/nonexistent/plovex-bench/cups.sock"}});
  auto on = Request(agent.port(), "POST", "/v1/settings", "Content-Type: application/json\r\n",
                    "{\"lanShareEnabled\":true}");
  if (!on || on->status != 200) {
    std::printf("skipped: LAN sharing did not switch on\n\n");
    return;
  }
  std::this_thread::sleep_for(300ms);  // the HTTPS listener is up
  // Each device: 32 streams over each listener, kept open.
  std::vector<std::vector<std::unique_ptr<HttpConnection>>> held(devices.size());
  std::vector<int> got(devices.size(), 0);
  auto flood = [&](size_t i) {
    PeerNamespace& d = *devices[i];
    const std::string request = "GET /v1/events HTTP/1.1\r\nHost: " + d.host_ip() +
                                "\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n\r\n";
    InNamespace(d, [&, i, request] {
      for (int k = 0; k < 64; ++k) {
        const bool tls = k % 2 == 1;
        auto conn = std::make_unique<HttpConnection>(devices[i]->host_ip(), tls ? 9443 : port);
        if (!conn->connected() || (tls && !conn->StartTls()) || !conn->Send(request)) continue;
        auto head = conn->Read(10s);
        if (head && head->status == 200) {
          ++got[i];
          held[i].push_back(std::move(conn));
        }
      }
    }).join();
  };
  auto own_page = [&] {
    auto start = Clock::now();
    HttpConnection own("127.0.0.1", port);
    own.Send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    auto head = own.Read(10s);
    std::printf("  the own page's stream: %s after %.1f ms\n",
                head ? std::to_string(head->status).c_str() : "no answer",
                Ms(Clock::now() - start));
  };
  flood(0);
  std::printf("one device: %d of 64 streams\n", got[0]);
  own_page();
  for (size_t i = 1; i < devices.size(); ++i) flood(i);
  std::string each;
  int total = 0;
  for (int n : got) {
    each += " " + std::to_string(n);
    total += n;
  }
  std::printf("13 devices: %d streams in all (each:%s)\n", total, each.c_str());
  own_page();
  std::printf("slowest loopback /health meanwhile: %.1f ms\n", HealthUnderAttack(agent.port(), 20));
  std::printf("peak RSS above idle: %.1f MiB\n\n", agent.PeakAboveIdleMiB());
}

// Reads whatever the server sent (an answer on a keep-alive connection) without
// waiting; true when it closed the connection.
bool ClosedByServer(int fd) {
  char buf[4096];
  while (true) {
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) continue;
    return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// A legitimate LAN device's health checks, alternating plain HTTP on `port` and
// HTTPS on 9443, each on a fresh connection, every 80 ms until `stop`.
struct DeviceChecks {
  std::atomic<int> https_ok{0}, https_all{0}, plain_ok{0}, plain_all{0};
  void Run(const std::string& host, int port, const std::atomic<bool>& stop) {
    for (int i = 0; !stop; ++i) {
      const bool tls = i % 7 < 4;  // four HTTPS checks to three plain ones
      HttpConnection conn(host, tls ? 9443 : port);
      bool ok = conn.connected() && (!tls || conn.StartTls());
      ok = ok &&
           conn.Send("GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      auto reply = ok ? conn.Read(10s) : std::nullopt;
      ok = reply && reply->status == 200;
      (tls ? https_all : plain_all)++;
      if (ok) (tls ? https_ok : plain_ok)++;
      std::this_thread::sleep_for(80ms);
    }
  }
  void Print() const {
    std::printf(
        "legitimate LAN device: %d/%d HTTPS and %d/%d plain health checks answered (%.1f%%)\n",
        https_ok.load(), https_all.load(), plain_ok.load(), plain_all.load(),
        100.0 * (https_ok + plain_ok) / std::max(1, https_all + plain_all));
  }
};

// (5) One LAN host holds idle connections from 16 IPv6 addresses of one /64 (32 from
// each: half keep-alive after one request, half never asking; reopened every second
// once closed) while another device checks health.
void IdleIPv6Flood() {
  std::printf(
      "== (5) idle connections from 16 IPv6 addresses of one /64, reopened every second ==\n");
  if (!PeerNamespace::Available()) {
    std::printf("skipped: needs root and ip netns\n\n");
    return;
  }
  PeerNamespace attacker(16), device;
  if (!attacker.ok() || !device.ok()) {
    std::printf("skipped: the peer namespaces could not be made\n\n");
    return;
  }
  int port = FreePort();
  Agent agent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)}});
  auto on = Request(agent.port(), "POST", "/v1/settings", "Content-Type: application/json\r\n",
                    "{\"lanShareEnabled\":true}");
  if (!on || on->status != 200) {
    std::printf("skipped: LAN sharing did not switch on\n\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0}, kept_alive{0};
  std::vector<std::thread> threads;
  const std::string keep_alive =
      "GET /health HTTP/1.1\r\nHost: [" + attacker.host_ip6() + "]\r\n\r\n";
  for (const std::string& source : attacker.peer_ip6s()) {
    threads.push_back(InNamespace(attacker, [&, source] {
      std::vector<int> fds(32, -1);
      while (!stop) {
        for (size_t i = 0; i < fds.size(); ++i) {
          int& fd = fds[i];
          if (fd >= 0 && !ClosedByServer(fd)) continue;
          if (fd >= 0) close(fd);
          fd = ConnectFrom(source, attacker.host_ip6(), port);
          if (fd < 0) continue;
          opened++;
          // Half ask once and keep the connection (HTTP/1.1 keep-alive), half never ask.
          if (i % 2 == 0 && SendAll(fd, keep_alive.data(), keep_alive.size())) kept_alive++;
        }
        std::this_thread::sleep_for(1s);
      }
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }));
  }
  std::this_thread::sleep_for(2s);  // the flood is up
  DeviceChecks checks;
  std::thread checker = InNamespace(device, [&] { checks.Run(device.host_ip(), port, stop); });
  double health = HealthUnderAttack(agent.port(), 120);  // about 15 s
  stop = true;
  checker.join();
  for (auto& t : threads) t.join();
  checks.Print();
  std::printf("attacker connections opened: %ld (%ld of them kept alive after one request)\n",
              opened.load(), kept_alive.load());
  std::printf("slowest loopback /health under attack: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB\n\n", agent.PeakAboveIdleMiB());
}

// One request from `source` (an address of the calling thread's namespace) to
// host:port on a fresh connection; the answer's status, or 0 when none came within 10 s.
int StatusFrom(const std::string& source, const std::string& host, int port,
               const std::string& request) {
  int fd = ConnectFrom(source, host, port);
  if (fd < 0) return 0;
  std::string got;
  if (SendAll(fd, request.data(), request.size())) {
    const auto end = Clock::now() + 10s;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  }
  close(fd);
  return got.size() >= 12 && got.compare(0, 5, "HTTP/") == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// (6) Four LAN hosts, or (8) one LAN host with 16 IPv6 addresses of one /64, send
// wrong pairing codes at full speed; another device checks health meanwhile and then
// pairs with the right code.
void PairingGuessers(bool one_host_16_ipv6) {
  std::printf(one_host_16_ipv6
                  ? "== (8) wrong pairing codes from one LAN host with 16 IPv6 addresses of one "
                    "/64 at full speed ==\n"
                  : "== (6) wrong pairing codes from four LAN hosts at full speed ==\n");
  if (!PeerNamespace::Available()) {
    std::printf("skipped: needs root and ip netns\n\n");
    return;
  }
  std::vector<std::unique_ptr<PeerNamespace>> hosts;
  if (one_host_16_ipv6) {
    hosts.push_back(std::make_unique<PeerNamespace>(16));
  } else {
    for (int i = 0; i < 4; ++i) hosts.push_back(std::make_unique<PeerNamespace>());
  }
  PeerNamespace device;
  for (const auto& h : hosts) {
    if (!h->ok() || !device.ok()) {
      std::printf("skipped: the peer namespaces could not be made\n\n");
      return;
    }
  }
  int port = FreePort();
  Agent agent({{"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(port)}});
  Request(agent.port(), "POST", "/v1/settings", "Content-Type: application/json\r\n",
          "{\"lanShareEnabled\":true}");
  auto health_doc = Request(agent.port(), "GET", "/health");
  std::string code =
      health_doc ? nlohmann::json::parse(health_doc->body).value("pairingCode", "") : "";
  const std::string wrong = code == "000000" ? "000001" : "000000";
  const std::string guess_body = "{\"pairingCode\":\"" + wrong + "\",\"clientId\":\"guess\"}";
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, long> statuses;  // the guessers' answers by status (0: none)
  std::vector<std::thread> threads;
  auto count = [&](int status) {
    std::lock_guard<std::mutex> lock(mu);
    statuses[status]++;
  };
  for (const auto& h : hosts) {
    PeerNamespace* ns = h.get();
    if (one_host_16_ipv6) {
      const std::string guess =
          "POST /v1/pair HTTP/1.1\r\nHost: [" + ns->host_ip6() + "]:" + std::to_string(port) +
          "\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(guess_body.size()) + "\r\nConnection: close\r\n\r\n" + guess_body;
      for (const std::string& source : ns->peer_ip6s()) {
        threads.push_back(InNamespace(*ns, [&, ns, source, guess] {
          while (!stop) count(StatusFrom(source, ns->host_ip6(), port, guess));
        }));
      }
    } else {
      threads.push_back(InNamespace(*ns, [&, ns] {
        while (!stop) {
          auto r = Request(port, "POST", "/v1/pair", "Content-Type: application/json\r\n",
                           guess_body, ns->host_ip());
          count(r ? r->status : 0);
        }
      }));
    }
  }
  std::this_thread::sleep_for(2s);  // the guessing is at full speed
  DeviceChecks checks;
  std::thread checker = InNamespace(device, [&] { checks.Run(device.host_ip(), port, stop); });
  std::this_thread::sleep_for(3s);
  double paired_ms = -1;
  int tries = 0;
  std::thread pairer = InNamespace(device, [&] {
    auto start = Clock::now();
    while (Ms(Clock::now() - start) < 60'000) {
      ++tries;
      auto r =
          Request(port, "POST", "/v1/pair", "Content-Type: application/json\r\n",
                  "{\"pairingCode\":\"" + code + "\",\"clientId\":\"tablet\"}", device.host_ip());
      if (r && r->status == 201) {
        paired_ms = Ms(Clock::now() - start);
        return;
      }
      std::this_thread::sleep_for(1s);
    }
  });
  double health = HealthUnderAttack(agent.port(), 100);
  pairer.join();
  stop = true;
  checker.join();
  for (auto& t : threads) t.join();
  std::string answers;
  long guesses = 0;
  for (const auto& [status, n] : statuses) {
    guesses += n;
    answers += " " + (status == 0 ? std::string("none") : std::to_string(status)) + " x" +
               std::to_string(n);
  }
  std::printf("wrong codes sent: %ld from %zu addresses; answers:%s\n", guesses, threads.size(),
              answers.c_str());
  std::printf("legitimate device paired after: %.0f ms (%d tries)%s\n", paired_ms, tries,
              paired_ms < 0 ? " (not within 60 s!)" : "");
  checks.Print();
  std::printf("slowest loopback /health under attack: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB\n\n", agent.PeakAboveIdleMiB());
}

// A listener on one address and port that counts the connections it accepts. Made
// on a thread inside the namespace whose address it takes; accepts on its own thread.
class Trap {
 public:
  // Binds `host` (an IPv4 or IPv6 literal) and `port` in the calling thread's
  // namespace; ok() tells whether it listens.
  Trap(const std::string& host, int port) : name_(Join(host, port)) {
    const bool v6 = host.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return;
      len = sizeof *a;
    }
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd_ < 0) return;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 64) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          accepted_++;
          close(c);
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  ~Trap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int accepted() const { return accepted_; }
  const std::string& name() const { return name_; }

  static std::string Join(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Runs `fn` inside `ns` and waits for it.
template <typename F>
bool RunIn(const PeerNamespace& ns, F fn) {
  bool entered = false;
  std::thread t([&] {
    entered = ns.EnterFromThisThread();
    if (entered) fn();
  });
  t.join();
  return entered;
}

// (7) Print jobs whose raw TCP printer address is the agent itself, a loopback port
// below 1024 or the cloud's instance-metadata service, submitted from loopback (a
// paired web page) at full speed. The agent runs in a network namespace of its own
// (its computer), where 169.254.169.254 and fd00:ec2::254 are addresses of its
// loopback interface and a trap listens on every forbidden address that is not the
// agent's, so nothing can leave for a real network and any delivery is counted.
// Each job's bytes are an HTTP request that would switch LAN sharing off if it
// reached the agent's API. A legitimate LAN device (this side of the namespace's
// link) checks health meanwhile.
void ForbiddenPrinterAddresses() {
  std::printf(
      "== (7) TCP jobs to the agent's own ports, loopback ports below 1024 and the metadata "
      "service ==\n");
  if (!PeerNamespace::Available()) {
    std::printf("skipped: needs root and ip netns\n\n");
    return;
  }
  PeerNamespace computer;
  if (!computer.ok() || computer.Run("ip addr add 169.254.169.254/32 dev lo && ip -6 addr add "
                                     "fd00:ec2::254/128 dev lo") != 0) {
    std::printf("skipped: the agent's namespace could not be made\n\n");
    return;
  }
  constexpr int kPort = 19419;  // the agent's port; 9419 and 9443 are its own as well
  const std::string own_ip = computer.peer_ip();
  // Every trap must listen, or a delivery could go unseen.
  const std::vector<std::pair<std::string, int>> trap_at = {
      {"127.0.0.1", 9419},  {"::1", 9419},       {"127.0.0.1", 22},       {"127.0.0.1", 80},
      {"127.0.0.1", 631},   {"127.0.0.1", 1023}, {"127.0.0.2", 80},       {"::1", 631},
      {own_ip, 80},         {own_ip, 631},       {"169.254.169.254", 80}, {"169.254.169.254", 9100},
      {"fd00:ec2::254", 80}};
  std::vector<std::unique_ptr<Trap>> traps;
  RunIn(computer, [&] {
    for (const auto& [host, port] : trap_at) traps.push_back(std::make_unique<Trap>(host, port));
  });
  for (const auto& trap : traps) {
    if (!trap->ok()) {
      std::printf("skipped: no listener could be put on %s\n\n", trap->name().c_str());
      return;
    }
  }
  std::unique_ptr<Agent> agent;
  RunIn(computer, [&] {
    // No printing system: the agent's own CUPS client would otherwise dial
    // localhost:631, where a trap listens.
    agent = std::make_unique<Agent>(std::map<std::string, std::string>{
        {"PLOVEX_AGENT_LISTEN", "0.0.0.0:" + std::to_string(kPort)},
        {"CUPS_SERVER", "/nonexistent/plovex-bench/cups.sock"}});
  });
  if (!agent) {
    std::printf("skipped: could not enter the agent's namespace\n\n");
    return;
  }
  bool sharing = false;
  RunIn(computer, [&] {
    auto on = Request(kPort, "POST", "/v1/settings", "Content-Type: application/json\r\n",
                      "{\"lanShareEnabled\":true}");
    sharing = on && on->status == 200;
  });
  if (!sharing) {
    std::printf("skipped: LAN sharing did not switch on\n\n");
    return;
  }

  // What the job would say to the agent's API, were it delivered there.
  const std::string smuggled_body = "{\"lanShareEnabled\":false}";
  const std::string smuggled =
      "POST /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(smuggled_body.size()) + "\r\nConnection: close\r\n\r\n" + smuggled_body;
  const std::string payload = plovex::EncodeBase64(smuggled);
  const std::string port = std::to_string(kPort);
  const std::vector<std::string> addresses = {
      "127.0.0.1:" + port,  "127.0.0.1:9419",       "127.0.0.1:9443",
      "localhost:" + port,  "[::1]:" + port,        "[::ffff:127.0.0.1]:" + port,
      own_ip + ":" + port,  own_ip + ":9443",       "127.0.0.1:22",
      "127.0.0.1:80",       "127.0.0.1:631",        "127.0.0.1:1023",
      "127.0.0.2:80",       "localhost:631",        "[::1]:631",
      own_ip + ":631",      own_ip + ":80",         "169.254.169.254",
      "169.254.169.254:80", "169.254.169.254:9100", "[::ffff:169.254.169.254]:80",
      "[fd00:ec2::254]:80",
  };

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, long> answers;  // "400 message" -> count
  std::vector<std::string> accepted_ids;
  std::atomic<long> total{0}, refused{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 4; ++t) {
    attackers.push_back(InNamespace(computer, [&, t] {
      for (long n = 0; !stop; ++n) {
        const std::string& address = addresses[static_cast<size_t>(n + t) % addresses.size()];
        const std::string id = "ssrf-" + std::to_string(t) + "-" + std::to_string(n);
        nlohmann::json job = {
            {"id", id},           {"clientId", "attacker"},  {"destination", "tcp"},
            {"address", address}, {"contentType", "escpos"}, {"payloadBase64", payload}};
        auto r = Request(kPort, "POST", "/v1/jobs",
                         "Authorization: Bearer " + std::string(kToken) +
                             "\r\nContent-Type: application/json\r\n",
                         job.dump());
        total++;
        std::string key = "no answer";
        if (r) {
          const auto doc = nlohmann::json::parse(r->body, nullptr, false);
          key = std::to_string(r->status) + " " +
                (doc.is_object() ? doc.value("message", doc.value("error", r->body)) : r->body);
        }
        const bool own = key.find("this agent's own") != std::string::npos;
        const bool low = key.find("local port below 1024") != std::string::npos;
        const bool metadata = key.find("instance metadata service") != std::string::npos;
        if (r && r->status == 400 && (own || low || metadata)) {
          refused++;
        } else if (r && (r->status == 202 || r->status == 200)) {
          // Not refused: cancel it at once, and count it.
          Request(kPort, "POST", "/v1/jobs/" + id + "/cancel",
                  "Authorization: Bearer " + std::string(kToken) + "\r\n");
          std::lock_guard<std::mutex> lock(mu);
          accepted_ids.push_back(id + " (" + address + ")");
        }
        std::lock_guard<std::mutex> lock(mu);
        answers[key]++;
      }
    }));
  }
  DeviceChecks checks;
  std::thread checker([&] { checks.Run(own_ip, kPort, stop); });
  double health = -1;
  RunIn(computer, [&] { health = HealthUnderAttack(kPort, 150); });  // about 15 s
  stop = true;
  checker.join();
  for (auto& t : attackers) t.join();

  // Nothing delivered: no job stored, LAN sharing still on, no trap reached.
  long stored = -1;
  bool still_shared = false;
  RunIn(computer, [&] {
    auto list = Request(kPort, "GET", "/v1/jobs?limit=1000",
                        "Authorization: Bearer " + std::string(kToken) + "\r\n");
    if (list && list->status == 200) {
      const auto doc = nlohmann::json::parse(list->body, nullptr, false);
      if (doc.is_object() && doc.contains("jobs")) stored = static_cast<long>(doc["jobs"].size());
    }
    auto h = Request(kPort, "GET", "/health");
    if (h && h->status == 200) {
      const auto doc = nlohmann::json::parse(h->body, nullptr, false);
      still_shared = doc.is_object() && doc.value("lanShareEnabled", false);
    }
  });
  int reached = 0;
  std::string reached_text;
  for (const auto& trap : traps) {
    if (trap->accepted() == 0) continue;
    reached += trap->accepted();
    reached_text += " " + trap->name() + "=" + std::to_string(trap->accepted());
  }
  std::printf(
      "refused: %ld/%ld (%.2f%%) over %zu addresses\n", refused.load(), total.load(),
      100.0 * static_cast<double>(refused) / static_cast<double>(std::max(1L, total.load())),
      addresses.size());
  for (const auto& [key, n] : answers) std::printf("  %6ld x %s\n", n, key.c_str());
  for (const std::string& id : accepted_ids) std::printf("  ACCEPTED: %s\n", id.c_str());
  std::printf(
      "delivered: %d connections to the %zu traps%s; jobs stored: %ld; LAN sharing still on: "
      "%s\n",
      reached, traps.size(), reached_text.c_str(), stored, still_shared ? "yes" : "NO");
  checks.Print();
  std::printf("slowest loopback /health under attack: %.1f ms\n", health);
  std::printf("peak RSS above idle: %.1f MiB\n\n", agent->PeakAboveIdleMiB());
}

}  // namespace

int main(int argc, char** argv) {
  // Lines in order with the LAN side's, also into a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 7 && std::string(argv[1]) == "--peer") {
    return PeerMain(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (!std::getenv("PLOVEX_AGENT_BIN")) {
    std::fprintf(stderr, "set PLOVEX_AGENT_BIN to the agent binary\n");
    return 2;
  }
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  // ATTACKS=134 runs only those scenarios.
  const char* only = std::getenv("ATTACKS");
  auto run = [only](char n) { return only == nullptr || std::strchr(only, n) != nullptr; };
  if (run('1')) PairBrackets();
  if (run('2')) {
    LanAttack(self, "(2) 520 slow connections from one LAN address (sharing off)", "slow", 520, 12);
  }
  if (run('3')) {
    LanAttack(self, "(3) 40 near-complete 24 MiB job bodies from one LAN address (sharing off)",
              "bodies", 40, 12);
  }
  if (run('4')) LargeJob();
  if (run('5')) IdleIPv6Flood();
  if (run('6')) PairingGuessers(false);
  if (run('7')) ForbiddenPrinterAddresses();
  if (run('8')) PairingGuessers(true);
  if (run('9')) HostileClaim();
  if (run('a')) HugeIdsFromATokenHolder();
  if (run('b')) HugeIdsFromATenant();
  if (run('c')) EventSlots();
  return 0;
}
