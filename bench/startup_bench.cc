// Start-up benchmark of the real agent binary (PLOVEX_AGENT_BIN):
//
//   startup_bench [QUEUED_JOBS]      (default 5000)
//
// (1) cold start: an empty data directory, process start -> first "/health" answer
//     (median and worst of 5 starts);
// (2) recovery: a store holding QUEUED_JOBS "queued" jobs whose printer refuses
//     connections (so they all go into back-off): process start -> first "/health"
//     answer, and the agent's thread count sampled every 20 ms for 3 s (maximum).

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "jobs/job.h"
#include "jobs/job_store.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace {

using namespace plovex::testing;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts the agent in `home` and polls "/health" until it answers 200: the time from
// the start of the process to that answer, or a negative value.
double StartToHealth(AgentProcess& agent) {
  auto start = Clock::now();
  if (!agent.Start()) return -1;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    auto reply = Request(agent.port(), "GET", "/health");
    if (reply && reply->status == 200) return Millis(Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

void ColdStart() {
  std::printf("== (1) cold start: empty data directory -> first /health answer ==\n");
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    TempDir home;
    AgentProcess agent(home.path());
    times.push_back(StartToHealth(agent));
  }
  std::sort(times.begin(), times.end());
  std::printf("median %.1f ms, worst %.1f ms (5 starts)\n", times[2], times.back());
}

void Recovery(int count) {
  std::printf("\n== (2) %d queued jobs recovered, printer refusing connections ==\n", count);
  TempDir home;
  AgentProcess agent(home.path());
  std::vector<plovex::jobs::JobRecord> records;
  records.reserve(count);
  const auto now = std::chrono::system_clock::now();
  const std::string payload = plovex::EncodeBase64(std::string(512, 'E'));
  for (int i = 0; i < count; ++i) {
    plovex::jobs::JobRecord r;
    r.job.id = "recover-" + std::to_string(i);
    r.job.client_id = "bench";
    r.job.destination = "tcp";
    r.job.address = "127.0.0.1:1";  // nothing listens there: connection refused
    r.job.content_type = "escpos";
    r.job.payload_base64 = payload;
    r.job.copies = 1;
    r.status.id = r.job.id;
    r.status.state = std::string(plovex::jobs::kStateQueued);
    r.status.updated_at = now;
    records.push_back(std::move(r));
  }
  std::filesystem::create_directories(agent.data_dir());
  std::ofstream(agent.data_dir() + "/jobs.json", std::ios::binary)
      << plovex::jobs::EncodeJobsFile(records);

  double first = StartToHealth(agent);
  long max_threads = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(3)) {
    max_threads = std::max(max_threads, ProcStatusField(agent.pid(), "Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto reply = Request(agent.port(), "GET", "/health");
  std::printf("first /health answer after %.1f ms; threads at most %ld in the first 3 s%s\n", first,
              max_threads, reply && reply->status == 200 ? "" : " (health failed later!)");
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (!std::getenv("PLOVEX_AGENT_BIN")) {
    std::fprintf(stderr, "set PLOVEX_AGENT_BIN to the agent binary\n");
    return 2;
  }
  ColdStart();
  Recovery(count);
  return 0;
}
