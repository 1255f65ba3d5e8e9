// Following jobs in their print queue: the real agent (PLOVEX_AGENT_BIN) against a
// private CUPS with a driverless queue on a real IPP Everywhere printer
// (ippeveprinter). Needs root, cupsd, ippeveprinter and dbus-daemon.
//
//   follow_bench [JOBS] [SECONDS]     (defaults: 200, 10)
//
// The queue is paused, so the JOBS PDF jobs stay in it while the agent follows all
// of them at once; the agent's CPU (user + system, /proc/PID/stat) is measured over
// SECONDS. Then every job is cancelled in CUPS, the agent records each end, and its
// CPU is measured again over SECONDS with nothing followed (expected: 0 ticks), as
// is the scheduler's (cupsd answers no requests when the agent no longer polls).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kToken[] = "follow-bench";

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

// The pid of the cupsd whose configuration is under `dir`, or -1.
pid_t CupsdPid(const std::string& socket) {
  const std::string dir = socket.substr(0, socket.rfind('/'));
  for (int pid = 2; pid < 4194304; ++pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    if (!in) continue;
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find("cupsd") != std::string::npos && cmd.find(dir) != std::string::npos) return pid;
  }
  return -1;
}

// Counts the jobs whose printer member is present, and those whose printer side ended.
std::pair<int, int> Followed(int port) {
  auto r = Request(port, "GET", "/v1/jobs?limit=1000",
                   std::string("Authorization: Bearer ") + kToken + "\r\n");
  if (!r || r->status != 200) return {0, 0};
  int present = 0, ended = 0;
  for (const json& j : json::parse(r->body)["jobs"]) {
    if (!j.contains("printer")) continue;
    ++present;
    const std::string s = j["printer"]["state"];
    if (s == "completed" || s == "canceled" || s == "aborted") ++ended;
  }
  return {present, ended};
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "follow_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows at once, also in a pipe
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if (geteuid() != 0 || !PrivateCups::Installed() || !IppPrinter::Installed()) {
    Fail("needs root, cupsd, ippeveprinter and dbus-daemon");
  }
  PrivateCups cups;
  if (auto s = cups.Start(); !s.ok()) Fail(s.message());
  IppPrinter printer;
  if (auto s = printer.Start(); !s.ok()) Fail(s.message());
  if (auto s = cups.AddEverywhereQueue("Office", printer.uri()); !s.ok()) Fail(s.message());
  if (auto s = cups.Run({"cupsdisable", "Office"}); !s.ok()) Fail(s.message());

  BenchAgent agent(kToken, {{"CUPS_SERVER", cups.socket_path()}});
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string pdf = plovex::EncodeBase64(plovex::jobs::TestPagePdf());
  const auto submit_start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    json body = {{"id", "f" + std::to_string(i)}, {"clientId", "bench"},  {"destination", "system"},
                 {"printerId", "Office"},         {"contentType", "pdf"}, {"payloadBase64", pdf}};
    auto r = Request(agent.port(), "POST", "/v1/jobs", auth + "Content-Type: application/json\r\n",
                     body.dump());
    if (!r || r->status != 202) Fail("submission refused");
  }
  while (Followed(agent.port()).first < jobs) {
    if (Clock::now() - submit_start > std::chrono::minutes(10)) Fail("jobs not handed over");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double handover = std::chrono::duration<double>(Clock::now() - submit_start).count();
  std::printf("%d jobs handed to the paused queue in %.1f s\n", jobs, handover);

  const pid_t cupsd = CupsdPid(cups.socket_path());
  const long hz = sysconf(_SC_CLK_TCK);
  auto measure = [&](const char* what) {
    const long a0 = CpuTicks(agent.pid()), c0 = CpuTicks(cupsd);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long a1 = CpuTicks(agent.pid()), c1 = CpuTicks(cupsd);
    std::printf("%s: agent %ld ticks (%.2f%% of one core), cupsd %ld ticks over %d s\n", what,
                a1 - a0, 100.0 * (a1 - a0) / hz / seconds, c1 - c0, seconds);
  };
  measure("following");

  if (auto s = cups.Run({"cancel", "-a", "Office"}); !s.ok()) Fail(s.message());
  const auto cancel_start = Clock::now();
  while (Followed(agent.port()).second < jobs) {
    if (Clock::now() - cancel_start > std::chrono::minutes(5)) Fail("ends not recorded");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("all %d ends recorded %.1f s after the cancellation\n", jobs,
              std::chrono::duration<double>(Clock::now() - cancel_start).count());
  // Let the last round and its save finish.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  measure("nothing followed");
  return 0;
}
