// End-to-end job benchmark against the real agent binary (PLOVEX_AGENT_BIN).
//
//   jobs_bench [JOBS]      (default 600)
//   jobs_bench large       ((c) and (e) alone)
//
// (a) small-job throughput, submit -> "completed", 2 KiB ESC/POS jobs to a TCP sink on
//     loopback, from an empty store, with 1, 8 and 32 concurrent clients (keep-alive
//     connections, jobs split evenly);
// (b) the same through a private CUPS raw queue (needs root and cupsd; fewer jobs);
// (c) latency of one 16 MiB PDF job to the TCP sink: submit -> 202, -> the sink has
//     read all of it, -> "completed";
// (e) the agent's peak resident memory (VmHWM) before and after (c).
// Each scenario runs a fresh agent with its own temporary HOME.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/private_cups.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace {

using namespace plovex::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Each request sends this token and Agent passes the same constant to BenchAgent, so the two sides
// have to change together.
constexpr char kToken[] = "bench-token";

// Reads the steady clock, so a change of the system time during a run can't distort a measurement.
double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string JobJson(const std::string& id, const std::string& destination, const std::string& where,
                    const std::string& payload_b64, const std::string& type) {
  // The fourth pair's key depends on the destination: "tcp" puts `where` under "address", while
  // "system" with "Bench_8" yields "printerId": "Bench_8".
  json v = {{"id", id},
            {"clientId", "bench"},
            {"destination", destination},
            {destination == "tcp" ? "address" : "printerId", where},
            {"contentType", type},
            {"payloadBase64", payload_b64},
            {"copies", 1}};
  return v.dump();
}

std::string PostRequest(const std::string& body) {
  // Content-Length counts the body's bytes after the blank line. No Connection header is sent, so
  // under HTTP/1.1 the connection stays open for the next request.
  return "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

size_t CountCompleted(int port) {
  auto r = Request(port, "GET", "/v1/jobs?state=completed&limit=1000",
                   std::string("Authorization: Bearer ") + kToken + "\r\n");
  // A failed query counts as zero completed jobs, so the polling loop in RunSmallJobs simply asks
  // again.
  if (!r || r->status != 200) return 0;
  return json::parse(r->body)["jobs"].size();
}

// The agent with the benchmark's token.
struct Agent : BenchAgent {
  explicit Agent(std::map<std::string, std::string> env = {})
      : BenchAgent(kToken, std::move(env)) {}
};

// Submits `jobs` jobs from `clients` threads; returns (submit seconds, total seconds
// until all are "completed").
std::pair<double, double> RunSmallJobs(int port, int jobs, int clients,
                                       const std::string& destination, const std::string& where,
                                       const std::string& type) {
  // Encoded once, before the clock starts, and shared read-only by the threads: 2048 bytes become
  // 2732 Base64 characters.
  const std::string payload = plovex::EncodeBase64(std::string(2048, 'E'));
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      HttpConnection conn("127.0.0.1", port);
      // Striding by the number of clients gives each job index to exactly one thread without
      // coordination. With 600 jobs and 8 clients, thread 0 takes 0, 8, ... 592, which is 75 jobs;
      // with 32 clients, 24 threads take 19 and 8 take 18.
      for (int i = c; i < jobs; i += clients) {
        std::string body = JobJson("job-" + std::to_string(i), destination, where, payload, type);
        // The reply is read before the next job is sent, so a client has at most one request in
        // flight. A failed send becomes an empty reply and counts as a failure.
        auto reply = conn.Send(PostRequest(body)) ? conn.Read() : std::nullopt;
        if (!reply || reply->status != 202) ++failures;
      }
    });
  }
  // After the joins `failures` no longer changes, so the target of the loop below is fixed.
  for (auto& t : threads) t.join();
  double submitted = Seconds(start);
  // Rejected submissions are subtracted because they can't complete: with 600 jobs and 2 failures
  // the loop waits for 598.
  while (CountCompleted(port) < static_cast<size_t>(jobs - failures)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (Seconds(start) > 300) break;
  }
  double total = Seconds(start);
  if (failures) std::printf("  (%d submissions failed)\n", failures.load());
  return {submitted, total};
}

void SmallJobsTcp(int jobs) {
  std::printf("== (a) %d small jobs (2 KiB ESC/POS) to a TCP sink, submit -> completed ==\n", jobs);
  for (int clients : {1, 8, 32}) {
    // A new sink and agent for each client count lets the ids start again at job-0. The sink is
    // declared first and so outlives the agent that prints to it.
    TcpSink sink;
    Agent agent;
    auto [submit, total] =
        RunSmallJobs(agent.port(), jobs, clients, "tcp", sink.address(), "escpos");
    std::printf("%3d clients: %7.0f jobs/s end to end (%.2f s); submissions alone %7.0f/s\n",
                clients, jobs / total, total, jobs / submit);
  }
}

void SmallJobsCups(int jobs) {
  std::printf("\n== (b) %d small jobs through a private CUPS raw queue ==\n", jobs);
  if (!PrivateCups::Installed() || geteuid() != 0) {
    std::printf("skipped: needs cupsd and root\n");
    return;
  }
  PrivateCups cups;
  if (auto st = cups.Start(); !st.ok()) {
    std::printf("skipped: %s\n", st.message().c_str());
    return;
  }
  for (int clients : {1, 8, 32}) {
    TcpSink sink;
    // The scheduler lives through all three rounds while each round's sink has its own port, hence
    // one queue per round.
    std::string queue = "Bench_" + std::to_string(clients);
    if (!cups.AddRawQueue(queue, sink.port()).ok()) {
      std::printf("lpadmin failed\n");
      return;
    }
    // CUPS_SERVER points the CUPS client side at the private scheduler's socket rather than the
    // system's.
    Agent agent({{"CUPS_SERVER", cups.socket_path()}});
    auto start = Clock::now();
    auto [submit, total] = RunSmallJobs(agent.port(), jobs, clients, "system", queue, "escpos");
    // "completed" only means that lp took the job, so delivery is awaited separately, one
    // connection per job. `start` precedes the submissions, so `at_sink` includes them.
    bool delivered = sink.WaitForConnections(jobs, std::chrono::seconds(120));
    double at_sink = Seconds(start);
    std::printf(
        "%3d clients: %6.1f jobs/s to \"completed\" (lp accepted; %.2f s); all at the printer "
        "after %.2f s%s; submissions alone %6.0f/s\n",
        clients, jobs / total, total, at_sink, delivered ? "" : " (not all delivered)",
        jobs / submit);
  }
}

void LargeJob() {
  std::printf("\n== (c) one 16 MiB PDF job to a TCP sink, (e) peak memory ==\n");
  TcpSink sink;
  Agent agent;
  std::string payload(16u << 20, '\0');
  // Varied bytes (0, 16, 32, 49, ...) that repeat every 2048 make the comparison at the sink more
  // telling than a constant fill would.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
  // Nine bytes replace nine, so the payload stays at exactly 16 MiB.
  payload.replace(0, 9, "%PDF-1.4\n");
  std::string body = JobJson("large", "tcp", sink.address(), plovex::EncodeBase64(payload), "pdf");
  std::string request = PostRequest(body);
  // VmHWM is a high-water mark in KiB, so the second reading, taken after the job, still shows a
  // peak reached while it ran.
  long before = ProcStatusField(agent.pid(), "VmHWM");
  auto start = Clock::now();
  // The printer has it when its connection has ended with every byte read.
  double at_printer = -1;
  // Waits in its own thread because the main thread is blocked on the 202 and then on polling, and
  // delivery may end during either. On a timeout `at_printer` keeps its -1.
  std::thread printer([&] {
    if (sink.WaitForConnections(1, std::chrono::seconds(60))) at_printer = Seconds(start);
  });
  HttpConnection conn("127.0.0.1", agent.port());
  auto reply = conn.Send(request) ? conn.Read(std::chrono::seconds(60)) : std::nullopt;
  double accepted = Seconds(start);
  if (!reply || reply->status != 202) {
    std::printf("submission failed: %s\n", reply ? reply->body.c_str() : "no answer");
    return;
  }
  std::string get = "GET /v1/jobs/large HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    std::string(kToken) + "\r\n\r\n";
  // Polls without a pause on the submitting connection, so "completed" is timed to within about
  // one round trip. A lost answer or 60 seconds since the start ends the loop.
  while (true) {
    auto r = conn.Send(get) ? conn.Read() : std::nullopt;
    if (!r) break;
    if (json::parse(r->body)["state"] == "completed") break;
    if (Seconds(start) > 60) break;
  }
  double completed = Seconds(start);
  // The join must come before `at_printer` is read, since the other thread writes it without a
  // lock.
  printer.join();
  // The time is tested first, so the sink's first connection is only looked up once one has ended.
  bool ok = at_printer > 0 && sink.Received()[0] == payload;
  std::printf(
      "request body %.1f MiB: 202 after %.0f ms, at the printer after %.0f ms, \"completed\" "
      "after %.0f ms%s\n",
      body.size() / 1048576.0, accepted * 1000, at_printer * 1000, completed * 1000,
      ok ? "" : " (payload at the sink differs!)");
  std::printf("agent peak RSS (VmHWM): %.1f MiB before the job, %.1f MiB after\n", before / 1024.0,
              ProcStatusField(agent.pid(), "VmHWM") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool large_only = argc > 1 && std::string(argv[1]) == "large";
  // "large" converts to 0 here, which has no effect because the small-job scenarios are then
  // skipped.
  int jobs = argc > 1 ? std::atoi(argv[1]) : 600;
  if (!std::getenv("PLOVEX_AGENT_BIN")) {
    std::fprintf(stderr, "set PLOVEX_AGENT_BIN to the agent binary\n");
    return 2;
  }
  if (!large_only) {
    SmallJobsTcp(jobs);
    // The CUPS scenario is capped at 100 jobs: the default 600 becomes 100, while 40 stays 40.
    SmallJobsCups(std::min(jobs, 100));
  }
  LargeJob();
  return 0;
}
