// Job store benchmark against the real agent binary (PLOVEX_AGENT_BIN): what a job
// costs as the store grows, how fast a large store opens, and what queued large jobs
// to a printer that never reads cost.
//
//   store_bench [JOBS [SCENARIO [STORED,... [ROUNDS]]]]
//       (defaults: 400 jobs, every scenario (a, b or c), stores of 0,20000,100000, the
//        median of 3 runs of each)
//   store_bench JOBS side [ROUNDS]   (PLOVEX_OLD_AGENT_BIN: the agent to compare with)
//
// (a) small-job throughput, submit -> "completed", 2 KiB ESC/POS jobs to a TCP sink
//     with 8 clients, with 0, 20,000 and 100,000 finished jobs already stored, and the
//     bytes the agent wrote to disk per job (/proc/PID/io write_bytes);
// (b) start with 100,000 finished jobs stored: the first /health answer, the first job
//     endpoint answer, and resident memory per stored job once open;
// (c) 12 queued 16 MiB jobs to a printer that accepts and never reads: resident memory
//     above idle and bytes written against the payloads' size;
// side: (a) with an empty store, this agent and another one taking turns (7 rounds
//     each by default), the median of each and their ratio.
// Each scenario runs a fresh agent with its own temporary HOME.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "jobs/job_store.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/tcp_sink.h"

namespace {

using namespace plovex::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kToken[] = "bench-token";

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// write_bytes of /proc/PID/io: what the process made the kernel write to storage.
long long WriteBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

std::string Auth() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

std::string PostRequest(const std::string& body) {
  return "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Auth() +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string JobJson(const std::string& id, const std::string& where, const std::string& b64,
                    const std::string& type) {
  return json{{"id", id},         {"clientId", "bench"}, {"destination", "tcp"},
              {"address", where}, {"contentType", type}, {"payloadBase64", b64},
              {"copies", 1}}
      .dump();
}

// A jobs file of `n` jobs finished now (not purged at start), each with a 2 KiB
// payload's record as a completed job keeps it (payload dropped).
void WriteFinishedStore(const std::string& dir, int n) {
  std::vector<plovex::jobs::JobRecord> records;
  records.reserve(n);
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < n; ++i) {
    plovex::jobs::JobRecord r;
    char id[32];
    std::snprintf(id, sizeof id, "done-%07d", i);
    r.job.id = id;
    r.job.client_id = "bench";
    r.job.destination = "tcp";
    r.job.address = "127.0.0.1:9";
    r.job.content_type = "escpos";
    r.job.copies = 1;
    r.status.id = id;
    r.status.state = "completed";
    r.status.updated_at = now;
    r.attempts = 1;
    records.push_back(std::move(r));
  }
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/jobs.json", std::ios::binary) << plovex::jobs::EncodeJobsFile(records);
}

// An agent whose data directory holds `stored` finished jobs before it starts.
std::unique_ptr<AgentProcess> StartAgent(TempDir& home, int stored) {
  auto agent = std::make_unique<AgentProcess>(
      home.path(), std::map<std::string, std::string>{{"PLOVEX_AGENT_TOKEN", kToken}});
  if (stored > 0) WriteFinishedStore(agent->data_dir(), stored);
  if (!agent->Start() || !agent->WaitListening(std::chrono::seconds(60))) {
    std::fprintf(stderr, "agent did not start: %s\n", agent->Stderr().c_str());
    std::exit(1);
  }
  return agent;
}

bool JobsReady(int port) {
  auto r = Request(port, "GET", "/v1/jobs/none", Auth());
  return r && r->status == 404;
}

int Completed(int port, int jobs) {
  int done = 0;
  HttpConnection conn("127.0.0.1", port);
  for (int i = 0; i < jobs; ++i) {
    std::string get = "GET /v1/jobs/job-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      Auth() + "\r\n";
    auto r = conn.Send(get) ? conn.Read() : std::nullopt;
    if (r && r->status == 200 && json::parse(r->body)["state"] == "completed") ++done;
  }
  return done;
}

struct Throughput {
  double rate = 0;             // jobs per second, submit -> "completed"
  double seconds = 0;          // for all of them
  double written_per_job = 0;  // bytes
  int failures = 0;            // submissions not answered 202
};

// `jobs` small jobs from 8 clients to a fresh agent (PLOVEX_AGENT_BIN) holding
// `stored` finished jobs.
Throughput RunSmallJobs(int jobs, int stored) {
  const std::string payload = plovex::EncodeBase64(std::string(2048, 'E'));
  TcpSink sink;
  TempDir home;
  auto agent = StartAgent(home, stored);
  while (!JobsReady(agent->port())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long long written_before = WriteBytes(agent->pid());
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < 8; ++c) {
    threads.emplace_back([&, c] {
      HttpConnection conn("127.0.0.1", agent->port());
      for (int i = c; i < jobs; i += 8) {
        std::string body = JobJson("job-" + std::to_string(i), sink.address(), payload, "escpos");
        auto reply = conn.Send(PostRequest(body)) ? conn.Read() : std::nullopt;
        if (!reply || reply->status != 202) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  while (Completed(agent->port(), jobs) < jobs - failures && Seconds(start) < 600) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Throughput out;
  out.seconds = Seconds(start);
  out.rate = jobs / out.seconds;
  out.written_per_job = static_cast<double>(WriteBytes(agent->pid()) - written_before) / jobs;
  out.failures = failures;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// (a) for each store size, `rounds` times (the sizes taking turns), the median of each.
void SmallJobs(int jobs, const std::vector<int>& sizes, int rounds) {
  std::printf("== (a) %d small jobs (2 KiB ESC/POS), 8 clients, to a TCP sink, median of %d ==\n",
              jobs, rounds);
  std::vector<std::vector<Throughput>> runs(sizes.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) runs[i].push_back(RunSmallJobs(jobs, sizes[i]));
  }
  double base = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<double> rates, seconds, written;
    int failures = 0;
    for (const Throughput& t : runs[i]) {
      rates.push_back(t.rate);
      seconds.push_back(t.seconds);
      written.push_back(t.written_per_job);
      failures += t.failures;
    }
    const double rate = Median(rates);
    if (sizes[i] == 0) base = rate;
    std::printf(
        "%6d stored: %7.0f jobs/s (%.2f s, %.2f x the empty store's), %7.1f KiB written per "
        "job%s\n",
        sizes[i], rate, Median(seconds), base > 0 ? rate / base : 0.0, Median(written) / 1024.0,
        failures ? " (some submissions failed)" : "");
  }
}

// (a) on an empty store, this agent and PLOVEX_OLD_AGENT_BIN taking turns (the order
// switching every round), so that both see the same machine.
void SideBySide(int jobs, int rounds) {
  const std::string mine = std::getenv("PLOVEX_AGENT_BIN");
  const char* old = std::getenv("PLOVEX_OLD_AGENT_BIN");
  if (old == nullptr) {
    std::fprintf(stderr, "set PLOVEX_OLD_AGENT_BIN to the agent to compare with\n");
    std::exit(2);
  }
  std::printf("== (a) side by side: %d small jobs, 8 clients, empty store, %d rounds each ==\n",
              jobs, rounds);
  std::vector<double> mine_rates, old_rates;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool old_turn = (round + turn) % 2 == 0;
      setenv("PLOVEX_AGENT_BIN", old_turn ? old : mine.c_str(), 1);
      const Throughput t = RunSmallJobs(jobs, 0);
      (old_turn ? old_rates : mine_rates).push_back(t.rate);
    }
    std::printf("round %d: this tree %6.0f jobs/s, old agent %6.0f jobs/s\n", round + 1,
                mine_rates.back(), old_rates.back());
  }
  setenv("PLOVEX_AGENT_BIN", mine.c_str(), 1);
  std::printf("median: this tree %.0f jobs/s, old agent %.0f jobs/s: %.2f x\n", Median(mine_rates),
              Median(old_rates), Median(mine_rates) / Median(old_rates));
}

void LargeStoreStart() {
  std::printf("\n== (b) start with 100,000 finished jobs stored ==\n");
  TempDir home;
  auto agent = std::make_unique<AgentProcess>(
      home.path(), std::map<std::string, std::string>{{"PLOVEX_AGENT_TOKEN", kToken}});
  WriteFinishedStore(agent->data_dir(), 100000);
  const auto size = std::filesystem::file_size(agent->data_dir() + "/jobs.json");
  auto start = Clock::now();
  if (!agent->Start()) return;
  double health = -1, ready = -1;
  while (Seconds(start) < 120 && ready < 0) {
    if (health < 0) {
      auto r = Request(agent->port(), "GET", "/health", "");
      if (r && r->status == 200) health = Seconds(start);
    } else if (JobsReady(agent->port())) {
      ready = Seconds(start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Let the start-up work (purge, recovery) settle before reading memory.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss = ProcStatusField(agent->pid(), "VmRSS");
  std::printf(
      "jobs.json %.1f MiB: first /health after %.0f ms, job endpoints after %.0f ms; "
      "resident %.1f MiB (%.2f KiB per stored job, idle agent included)\n",
      size / 1048576.0, health * 1000, ready * 1000, rss / 1024.0, rss / 100000.0);
}

void StalledLargeJobs() {
  std::printf("\n== (c) 12 queued 16 MiB jobs to a printer that never reads ==\n");
  TcpSink sink(TcpSink::Mode::kHold);
  TempDir home;
  auto agent = StartAgent(home, 0);
  while (!JobsReady(agent->port())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle = ProcStatusField(agent->pid(), "VmRSS");
  const long long written_before = WriteBytes(agent->pid());
  std::string payload(16u << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
  const std::string b64 = plovex::EncodeBase64(payload);
  int accepted = 0, full = 0;
  HttpConnection conn("127.0.0.1", agent->port());
  for (int i = 0; i < 12; ++i) {
    auto reply =
        conn.Send(PostRequest(JobJson("big-" + std::to_string(i), sink.address(), b64, "escpos")))
            ? conn.Read(std::chrono::seconds(120))
            : std::nullopt;
    if (reply && reply->status == 202) ++accepted;
    if (reply && reply->status == 503) ++full;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long rss = ProcStatusField(agent->pid(), "VmRSS");
  const long hwm = ProcStatusField(agent->pid(), "VmHWM");
  const long long written = WriteBytes(agent->pid()) - written_before;
  std::printf(
      "%d accepted, %d refused (503); resident %.1f MiB above idle (peak %.1f MiB, idle %.1f "
      "MiB); %.1f MiB written = %.2f x the accepted payloads\n",
      accepted, full, (rss - idle) / 1024.0, hwm / 1024.0, idle / 1024.0, written / 1048576.0,
      accepted ? written / (accepted * 16.0 * 1048576.0) : 0.0);
}

// In-process: opening the store of (b) and its first change.
void OpenInProcess() {
  TempDir dir;
  WriteFinishedStore(dir.path(), 100000);
  auto start = Clock::now();
  auto store = plovex::jobs::NewJobStore(dir.path() + "/jobs.json");
  const double opened = Seconds(start);
  if (!store.ok()) return;
  plovex::jobs::Job job;
  job.id = "x";
  job.client_id = "bench";
  job.payload_base64 = "QUJD";
  start = Clock::now();
  (*store)->Create(job).status.IgnoreError();
  const double first = Seconds(start);
  // A fold writes every record: the store's lock is held while their text is made.
  start = Clock::now();
  (*store)->Fold().IgnoreError();
  std::printf(
      "open (in process): %.0f ms; first change %.0f ms; a fold %.0f ms; resident %.1f MiB\n",
      opened * 1000, first * 1000, Seconds(start) * 1000,
      ProcStatusField(getpid(), "VmRSS") / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PLOVEX_AGENT_BIN")) {
    std::fprintf(stderr, "set PLOVEX_AGENT_BIN to the agent binary\n");
    return 2;
  }
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 400;
  const std::string only = argc > 2 ? argv[2] : "";
  std::vector<int> sizes = {0, 20000, 100000};
  if (argc > 3 && only != "side" && argv[3][0] != '\0') {
    sizes.clear();
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
  }
  if (only == "open") OpenInProcess();
  if (only == "side") SideBySide(jobs, argc > 3 ? std::atoi(argv[3]) : 7);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (only.empty() || only == "a") SmallJobs(jobs, sizes, rounds);
  if (only.empty() || only == "b") LargeStoreStart();
  if (only.empty() || only == "c") StalledLargeJobs();
  return 0;
}
