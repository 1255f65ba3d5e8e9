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
//     (a TCP sink) having all of it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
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
    constexpr size_t length = 25'165'824 - 10;
    const std::string chunk(1 << 20, 'A');
    for (int fd : fds) {
      senders.emplace_back([fd, &chunk] {
        std::string header = JobHeader(length, true);
        if (!SendAll(fd, header.data(), header.size())) return;
        size_t left = length - 100;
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

}  // namespace

int main(int argc, char** argv) {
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
  return 0;
}
