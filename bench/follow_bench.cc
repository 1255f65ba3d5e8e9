// Following jobs in their print queue: the real agent (PLOVEX_AGENT_BIN) against a
// private CUPS with a driverless queue on a real IPP Everywhere printer
// (ippeveprinter). Needs root, cupsd, ippeveprinter and dbus-daemon.
//
//   follow_bench [JOBS] [SECONDS]     (defaults: 200, 10)
//
// The queue is paused (cupsdisable) and holds new jobs (job-hold-until-default
// indefinite), so the JOBS PDF jobs stay in it while the agent follows all of them at
// once; the agent's CPU (user + system, /proc/PID/stat) is measured over SECONDS,
// with cupsd's CPU and the requests cupsd answered meanwhile (its access log, every
// request logged). Then every job is cancelled in CUPS, the agent records each end,
// and, once the agent's idle worker threads have ended (12 s), the same is measured
// again over SECONDS with nothing followed, and once more after the attempts' 30 s
// time limits have run out (each still wakes the agent once): expected 0 agent ticks
// and 0 requests to cupsd.
//
// Every wait has a deadline; a wait that runs out says what it waited for, what it
// saw last, and the benchmark ends with status 1.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "jobs/test_page.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/ipp_printer.h"
#include "testing/private_cups.h"

namespace {

using namespace plovex::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kToken[] = "follow-bench";
constexpr char kQueue[] = "Office";

// Set by SIGINT/SIGTERM: the waits give up, so the agent, the printer and cupsd are
// ended on the way out.
volatile sig_atomic_t g_interrupted = 0;
void OnSignal(int) { g_interrupted = 1; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// utime + stime of `pid` in clock ticks, or -1.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // Fields 3..13, then 14 (utime) and 15 (stime).
  for (int i = 3; i <= 13; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// Lines in cupsd's access log: one per request it answered.
long CupsRequests(const PrivateCups& cups) {
  const std::string& socket = cups.socket_path();
  std::ifstream in(socket.substr(0, socket.rfind('/')) + "/log/access_log");
  long lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// What the agent's job list says of the benchmark's jobs.
struct Tally {
  bool answered = false;
  int listed = 0;
  int handed = 0;   // with a printer member (CUPS's job id known)
  int ended = 0;    // printer side "completed", "canceled" or "aborted"
  int failed = 0;   // the agent's own state "failed"
  int pending = 0;  // printer side not ended
  std::string first_error;
  std::map<std::string, int> printer_states;

  std::string Text() const {
    if (!answered) return "the agent did not answer GET /v1/jobs";
    std::string out = std::to_string(listed) + " listed, " + std::to_string(handed) +
                      " handed to CUPS, " + std::to_string(ended) + " ended there, " +
                      std::to_string(failed) + " failed";
    if (!printer_states.empty()) {
      out += " (CUPS states:";
      for (const auto& [state, n] : printer_states) out += " " + state + "=" + std::to_string(n);
      out += ")";
    }
    if (!first_error.empty()) out += "; first error: " + first_error;
    return out;
  }
};

Tally Count(int port) {
  Tally t;
  auto r = Request(port, "GET", "/v1/jobs?limit=1000",
                   std::string("Authorization: Bearer ") + kToken + "\r\n");
  if (!r || r->status != 200) return t;
  // The document must outlive the loop over its member.
  const json doc = json::parse(r->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("jobs")) return t;
  t.answered = true;
  for (const json& j : doc["jobs"]) {
    ++t.listed;
    if (j.value("state", "") == "failed") {
      ++t.failed;
      if (t.first_error.empty()) t.first_error = j.value("id", "") + ": " + j.value("error", "");
    }
    if (!j.contains("printer")) continue;
    ++t.handed;
    const std::string s = j["printer"].value("state", "");
    ++t.printer_states[s];
    if (s == "completed" || s == "canceled" || s == "aborted") {
      ++t.ended;
    } else {
      ++t.pending;
    }
  }
  return t;
}

// Polls `done` every `every` until it holds or `limit` has passed. `status` describes
// what was seen last; it is printed every 5 s while waiting and when the wait runs out.
bool WaitFor(const std::string& what, Clock::duration limit, const std::function<bool()>& done,
             const std::function<std::string()>& status, Clock::duration every = 200ms) {
  const auto start = Clock::now();
  auto next_report = start + 5s;
  while (!done()) {
    const auto now = Clock::now();
    if (g_interrupted) {
      std::printf("interrupted while waiting for %s\n", what.c_str());
      return false;
    }
    if (now - start > limit) {
      std::printf("GAVE UP after %.0f s waiting for %s; last seen: %s\n", Seconds(now - start),
                  what.c_str(), status().c_str());
      return false;
    }
    if (now >= next_report) {
      std::printf("  ... %.0f s waiting for %s: %s\n", Seconds(now - start), what.c_str(),
                  status().c_str());
      next_report += 5s;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "lpstat -p QUEUE" in one line.
std::string QueueState(PrivateCups& cups) {
  std::string out;
  if (!cups.Run({"lpstat", "-p", kQueue}, &out).ok()) return "lpstat failed: " + Trim(out);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return Trim(out);
}

// Jobs CUPS holds in the queue ("lpstat -o QUEUE" lines).
int QueuedInCups(PrivateCups& cups) {
  std::string out;
  if (!cups.Run({"lpstat", "-o", kQueue}, &out).ok()) return -1;
  int n = 0;
  for (char c : out) n += c == '\n';
  return n;
}

struct Sample {
  long agent = 0, cupsd = 0, requests = 0;
};

int Run(int jobs, int seconds) {
  PrivateCups cups;
  if (auto s = cups.Start(); !s.ok()) {
    std::printf("private cupsd did not start: %s\n", s.message().c_str());
    return 1;
  }
  IppPrinter printer;
  if (auto s = printer.Start(); !s.ok()) {
    std::printf("ippeveprinter did not start: %s\n", s.message().c_str());
    return 1;
  }
  if (auto s = cups.AddEverywhereQueue(kQueue, printer.uri()); !s.ok()) {
    std::printf("queue not made: %s\n", s.message().c_str());
    return 1;
  }
  // Held and paused: neither alone is enough to keep every job in the queue (a held
  // job waits whatever the queue's state; a paused queue keeps jobs that are not held).
  for (const auto& argv : {std::vector<std::string>{"lpadmin", "-p", kQueue, "-o",
                                                    "job-hold-until-default=indefinite"},
                           std::vector<std::string>{"cupsdisable", kQueue}}) {
    if (auto s = cups.Run(argv); !s.ok()) {
      std::printf("%s failed: %s\n", argv[0].c_str(), s.message().c_str());
      return 1;
    }
  }
  std::string queue_state;
  if (!WaitFor(
          "the queue to show as disabled", 30s,
          [&] {
            queue_state = QueueState(cups);
            return queue_state.find("disabled") != std::string::npos;
          },
          [&] { return queue_state; }, 500ms)) {
    return 1;
  }
  std::printf("queue: %s\n", queue_state.c_str());

  BenchAgent agent(kToken, {{"CUPS_SERVER", cups.socket_path()}});
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string pdf = plovex::EncodeBase64(plovex::jobs::TestPagePdf());
  const auto submit_start = Clock::now();
  for (int i = 0; i < jobs && !g_interrupted; ++i) {
    json body = {{"id", "f" + std::to_string(i)}, {"clientId", "bench"},  {"destination", "system"},
                 {"printerId", kQueue},           {"contentType", "pdf"}, {"payloadBase64", pdf}};
    auto r = Request(agent.port(), "POST", "/v1/jobs", auth + "Content-Type: application/json\r\n",
                     body.dump());
    if (!r || r->status != 202) {
      std::printf("job %d not accepted: %s\n", i,
                  r ? (std::to_string(r->status) + " " + r->body).c_str() : "no answer in 10 s");
      return 1;
    }
  }
  std::printf("%d jobs accepted in %.1f s\n", jobs, Seconds(Clock::now() - submit_start));
  Tally tally;
  if (!WaitFor(
          "every job handed to CUPS (its printer member shown)", 3min,
          [&] {
            tally = Count(agent.port());
            return tally.handed + tally.failed >= jobs;
          },
          [&] { return tally.Text(); })) {
    return 1;
  }
  if (tally.failed > 0) {
    std::printf("%d jobs failed instead of reaching the queue: %s\n", tally.failed,
                tally.Text().c_str());
    return 1;
  }
  // Every attempt (the "lp" run) began by now; their 30 s time limits end by this.
  const auto attempt_limits_over = Clock::now() + 31s;
  std::printf("%d jobs handed to the queue %.1f s after the first submission: %s\n", jobs,
              Seconds(Clock::now() - submit_start), tally.Text().c_str());
  std::printf("queue: %s; CUPS holds %d jobs; the printer received %zu documents\n",
              QueueState(cups).c_str(), QueuedInCups(cups), printer.Received().size());
  if (tally.pending != jobs) {
    std::printf("not every job is waiting in the queue, the figures would not be of %d jobs\n",
                jobs);
    return 1;
  }

  const long hz = sysconf(_SC_CLK_TCK);
  auto sample = [&] {
    return Sample{CpuTicks(agent.pid()), CpuTicks(cups.pid()), CupsRequests(cups)};
  };
  auto measure = [&](const char* what) {
    const Sample a = sample();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && !g_interrupted) std::this_thread::sleep_for(100ms);
    const Sample b = sample();
    std::printf(
        "%s, over %d s: agent %ld ticks (%.2f%% of one core); cupsd %ld ticks, %ld requests "
        "answered\n",
        what, seconds, b.agent - a.agent, 100.0 * (b.agent - a.agent) / hz / seconds,
        b.cupsd - a.cupsd, b.requests - a.requests);
    return Sample{b.agent - a.agent, b.cupsd - a.cupsd, b.requests - a.requests};
  };
  measure("following all jobs");
  if (g_interrupted) return 1;

  if (auto s = cups.Run({"cancel", "-a", kQueue}); !s.ok()) {
    std::printf("cancel -a failed: %s\n", s.message().c_str());
    return 1;
  }
  const auto cancel_start = Clock::now();
  if (!WaitFor(
          "every job's end (canceled) recorded by the agent", 2min,
          [&] {
            tally = Count(agent.port());
            return tally.ended >= jobs;
          },
          [&] { return tally.Text(); }, 100ms)) {
    return 1;
  }
  std::printf("all %d ends recorded %.1f s after the cancellation: %s\n", jobs,
              Seconds(Clock::now() - cancel_start), tally.Text().c_str());
  // The last poll round's save ends within the next poll interval (1 s), and worker
  // threads left idle end 10 s after their last task (a one-off, not polling): the
  // measurement starts once both are behind.
  std::printf("settling for 12 s\n");
  for (const auto settled = Clock::now() + 12s; Clock::now() < settled && !g_interrupted;) {
    std::this_thread::sleep_for(100ms);
  }
  if (g_interrupted) return 1;
  measure("nothing followed, first window");
  // Each attempt's 30 s time limit still wakes the agent's deadline timer once when it
  // runs out, though the attempt ended long before: a one-off per job, not polling.
  // The steady state is measured once those are behind.
  while (Clock::now() < attempt_limits_over && !g_interrupted) {
    std::this_thread::sleep_for(100ms);
  }
  if (g_interrupted) return 1;
  const Sample idle = measure("nothing followed, after the attempts' 30 s limits ran out");
  const bool quiet = idle.agent == 0 && idle.requests == 0;
  std::printf("after the ends: %s\n", quiet ? "the agent is idle and no longer asks CUPS"
                                            : "the agent still works or asks CUPS (expected none)");
  return quiet ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows at once, also in a pipe
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (jobs <= 0 || jobs > 1000 || seconds <= 0) {
    std::fprintf(stderr, "usage: follow_bench [JOBS 1..1000] [SECONDS]\n");
    return 2;
  }
  if (geteuid() != 0 || !PrivateCups::Installed() || !IppPrinter::Installed()) {
    std::fprintf(stderr, "follow_bench: needs root, cupsd, ippeveprinter and dbus-daemon\n");
    return 2;
  }
  if (!std::getenv("PLOVEX_AGENT_BIN")) {
    std::fprintf(stderr, "follow_bench: set PLOVEX_AGENT_BIN to the agent binary\n");
    return 2;
  }
  // Returning from Run ends the agent, the printer and cupsd (destructors).
  return Run(jobs, seconds);
}
