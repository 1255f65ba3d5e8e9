// Soak of the real agent binary (PLOVEX_AGENT_BIN) under mixed traffic:
//
//   soak_bench [SECONDS]      (default 1800)
//
// Traffic: health polls (4 pollers, back to back with 20 ms pauses), printer listings
// (one a second), small raw jobs to a TCP printer on loopback (4 clients, one job every
// 100 ms each), a 16 MiB job every minute, and a pair/unpair cycle every 10 seconds.
// Every 10 seconds it prints the agent's resident memory, descriptor count and thread
// count and the p50/p99 of the health polls of those 10 seconds. At the end it compares
// the last samples with the samples after a warm-up of one minute (or a sixth of the
// run when shorter) and reports the growth.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace {

using namespace plovex::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The trailing CRLF matters: callers append the next header line straight after this one.
std::string Auth(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// Pairs a client with the code the agent shows to loopback callers; its token or "".
std::string Pair(int port, const std::string& client_id) {
  auto h = Request(port, "GET", "/v1/health");
  // Without a health reply the code stays empty and the pairing request still goes out; the status
  // check below then decides.
  std::string code =
      h ? json::parse(h->body, nullptr, false).value("pairingCode", std::string()) : "";
  json body = {{"pairingCode", code}, {"clientId", client_id}, {"origin", "http://localhost:5173"}};
  auto p = Request(port, "POST", "/v1/pair", "Content-Type: application/json\r\n", body.dump());
  // An empty token is the failure signal that both callers test for.
  if (!p || p->status != 201) return "";
  return json::parse(p->body, nullptr, false).value("token", std::string());
}

// Counts the entries of /proc/PID/fd. The error_code overloads keep a failed open or step from
// throwing: an unreadable directory gives 0, a failure midway the count so far.
long FdCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The payload is `size` bytes of 'x', and Base64 turns every 3 bytes into 4 characters: 2048 bytes
// become 2732 characters, 16 MiB about 22 million.
std::string JobBody(const std::string& id, const std::string& address, size_t size,
                    const std::string& type) {
  json v = {{"id", id},
            {"clientId", "soak"},
            {"destination", "tcp"},
            {"address", address},
            {"contentType", type},
            {"payloadBase64", plovex::EncodeBase64(std::string(size, 'x'))},
            {"copies", 1}};
  return v.dump();
}

// One row of the table. Percentiles of 0 together with polls of 0 mean that no poll finished in
// the window, not that polls were instant.
struct Sample {
  double at;
  long rss_kib, fds, threads;
  double p50_ms, p99_ms;
  size_t polls;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1800;
  // Declared before the agent, so it is destroyed after it and the directory outlives the
  // AgentProcess that uses it.
  TempDir home;
  std::filesystem::create_directories(home.path() + "/tmp");
  AgentProcess agent(home.path(), {{"TMPDIR", home.path() + "/tmp"}});
  if (!agent.Start() || !agent.WaitListening()) {
    std::fprintf(stderr, "soak: agent did not start\n%s", agent.Stderr().c_str());
    return 1;
  }
  const int port = agent.port();
  // Shared read-only by the listing and job threads. The pair/unpair cycle uses client ids and
  // tokens of its own.
  const std::string token = Pair(port, "soak-jobs");
  if (token.empty()) {
    std::fprintf(stderr, "soak: pairing failed\n");
    return 1;
  }
  TcpSink sink;
  const Clock::time_point began = Clock::now();
  const Clock::time_point end = began + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0}, jobs{0}, big_jobs{0}, pairs{0}, listings{0};
  std::mutex mu;
  // Guarded by mu: the pollers append and the sampling loop takes the whole vector.
  std::vector<double> health_ms;  // latencies of the current window

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        Clock::time_point t = Clock::now();
        auto r = Request(port, "GET", "/v1/health");
        // Failed requests are timed too, so their duration counts in the percentiles.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (!r || r->status != 200) ++errors;
        {
          std::lock_guard lock(mu);
          health_ms.push_back(ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      auto r = Request(port, "GET", "/v1/printers", Auth(token));
      // A 502 is accepted as an answer here; other statuses and a missing reply are errors.
      if (!r || (r->status != 200 && r->status != 502)) ++errors;
      ++listings;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  for (int c = 0; c < 4; ++c) {
    // c is copied because the loop changes it while the threads run; the rest is captured by
    // reference and must live until the joins.
    threads.emplace_back([&, c] {
      for (long n = 0; !stop; ++n) {
        // Client and round number make each id unique in the run, such as "s2-7".
        std::string id = "s" + std::to_string(c) + "-" + std::to_string(n);
        auto r =
            Request(port, "POST", "/v1/jobs", Auth(token) + "Content-Type: application/json\r\n",
                    JobBody(id, sink.address(), 2048, "escpos"));
        if (!r || r->status != 202) ++errors;
        // Counts submissions, whether accepted or not.
        ++jobs;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  threads.emplace_back([&] {
    // Encoded once, so that each round costs the bench only a copy and not a new 16 MiB encoding.
    const std::string body = JobBody("big", sink.address(), 16 << 20, "zpl");
    for (long n = 0; !stop; ++n) {
      std::string text = body;
      // Replaces the five characters of "big", quotes included: round 3 sends "big-3". Base64 text
      // holds no quotes, so the payload cannot match.
      text.replace(text.find("\"big\""), 5, "\"big-" + std::to_string(n) + "\"");
      auto r = Request(port, "POST", "/v1/jobs", Auth(token) + "Content-Type: application/json\r\n",
                       text);
      if (!r || r->status != 202) ++errors;
      ++big_jobs;
      // 600 naps of 100 ms make the minute; in one long sleep, stop would go unseen and the join
      // could wait that long.
      for (int i = 0; i < 600 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  threads.emplace_back([&] {
    for (long n = 0; !stop; ++n) {
      std::string cycle_token = Pair(port, "soak-" + std::to_string(n));
      if (!cycle_token.empty()) {
        auto u = Request(port, "DELETE", "/v1/pair", Auth(cycle_token));
        if (!u || u->status != 200) ++errors;
        // Counts a cycle once pairing gave a token, even if the unpairing failed.
        ++pairs;
      } else {
        ++errors;
      }
      for (int i = 0; i < 100 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::printf("%7s %9s %5s %8s %9s %9s %7s %7s %6s\n", "t(s)", "rss(KiB)", "fds", "threads",
              "p50(ms)", "p99(ms)", "polls", "jobs", "errors");
  std::vector<Sample> samples;
  // Deadlines are counted from began, so slow sampling does not add up to drift. A run under 10
  // seconds takes no sample; one of 25 samples at 10 and 20 and then stops.
  for (Clock::time_point next = began + std::chrono::seconds(10); next <= end;
       next += std::chrono::seconds(10)) {
    std::this_thread::sleep_until(next);
    std::vector<double> window;
    {
      std::lock_guard lock(mu);
      // Takes the window and leaves an empty one in a single step, so the pollers don't wait for
      // the sort.
      window.swap(health_ms);
    }
    std::sort(window.begin(), window.end());
    auto pct = [&](double p) {
      // The index is cut to a whole number: with 250 polls p50 reads element 125 and p99 element
      // 247 (from 247.5).
      return window.empty() ? 0.0 : window[std::min(window.size() - 1, size_t(p * window.size()))];
    };
    Sample s{std::chrono::duration<double>(Clock::now() - began).count(),
             ProcStatusField(agent.pid(), "VmRSS"),
             FdCount(agent.pid()),
             ProcStatusField(agent.pid(), "Threads"),
             pct(0.5),
             pct(0.99),
             window.size()};
    samples.push_back(s);
    std::printf("%7.0f %9ld %5ld %8ld %9.2f %9.2f %7zu %7ld %6ld\n", s.at, s.rss_kib, s.fds,
                s.threads, s.p50_ms, s.p99_ms, s.polls, jobs.load(), errors.load());
    // Shows each row at once even when stdout is a pipe or a file.
    std::fflush(stdout);
  }
  stop = true;
  // After the joins no thread touches the captured locals, and the counters are final.
  for (auto& t : threads) t.join();

  if (samples.size() >= 3) {
    // A sixth of the samples, at least index 1 and at most 6: 180 samples give index 6 (t=70 s),
    // 12 give index 2 (t=30 s), 3 give index 1.
    size_t warm =
        std::min(samples.size() - 1, std::max<size_t>(1, std::min<size_t>(6, samples.size() / 6)));
    const Sample& a = samples[warm];
    const Sample& b = samples.back();
    long max_rss = 0;
    // Starts at the warm-up sample, so an earlier peak is left out.
    for (size_t i = warm; i < samples.size(); ++i) max_rss = std::max(max_rss, samples[i].rss_kib);
    std::printf(
        "after warm-up (t=%.0f s) -> end (t=%.0f s): rss %ld -> %ld KiB (max %ld), fds %ld -> %ld, "
        "threads %ld -> %ld\n",
        a.at, b.at, a.rss_kib, b.rss_kib, max_rss, a.fds, b.fds, a.threads, b.threads);
  }
  std::printf(
      "jobs %ld, 16 MiB jobs %ld, pair/unpair cycles %ld, listings %ld, errors %ld, "
      "printer connections %d\n",
      jobs.load(), big_jobs.load(), pairs.load(), listings.load(), errors.load(), sink.Accepted());
  // Only failed requests set the exit status; memory, descriptor or thread growth is printed but
  // not judged.
  return errors.load() == 0 ? 0 : 1;
}
