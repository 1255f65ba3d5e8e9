// Cost of the fleet loop: CPU time per heartbeat cycle (wait, configuration fetch,
// heartbeat) and memory, threads and descriptors after many cycles, against a
// plovex-dev-fleet process. Time is compressed: the loop's wait returns at once.
//
//   build/bench/fleet_bench [build/bin/plovex-dev-fleet] [cycles]

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/json.h"
#include "config/config_store.h"
#include "fleet/fleet.h"
#include "fleet/heartbeat.h"
#include "net/http_client.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"

using namespace plovex;
using plovex::testing::ProcStatusField;

namespace {

// Subtracting 2 drops the "." and ".." entries. The descriptor that opendir itself holds is still
// counted, equally in each reading, so the difference between two readings is unaffected.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 2;
}

// User plus system time of all threads in this process. The dev fleet server runs as a child and
// is not included, so the figure is the agent side alone.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev_fleet = argc > 1 ? argv[1] : "build/bin/plovex-dev-fleet";
  int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
  int port = 18000 + getpid() % 1000;
  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    execl(dev_fleet.c_str(), dev_fleet.c_str(), "--listen", listen.c_str(), "--interval", "15",
          nullptr);
    _exit(127);
  }
  close(out[1]);
  char buf[512] = {};
  std::string banner;
  while (banner.find("code: ") == std::string::npos || banner.back() != '\n') {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) return 1;
    banner.append(buf, static_cast<size_t>(n));
  }
  std::string code = banner.substr(banner.find("code: ") + 6);
  code.pop_back();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  setenv("PLOVEX_AGENT_DEV", "1", 1);

  testing::TempDir dir;
  auto store = config::NewConfigStore(dir.Sub("config.json"), {});
  if (!store.ok()) return 1;
  std::atomic<int> done{0};
  fleet::Fleet::Options options;
  printer::Info printer;  // the rest as a printer not asked for its state
  printer.id = "p";
  printer.name = "P";
  printer.is_default = true;
  printer.content_types = {"pdf", "raw"};
  printer.media_sizes = {"A4", "Letter"};
  options.heartbeat = [&] {
    return fleet::BuildHeartbeat(std::vector<printer::Info>{printer}, jobs::JobStats{}, "");
  };
  options.wait = [&](const Context& ctx, std::chrono::seconds) {
    ++done;
    return !ctx.Done();
  };
  fleet::Fleet fleet(store->get(), options);
  auto enrolled = fleet.Enroll(Context::Background(), url, code, "bench");
  if (enrolled.kind != fleet::EnrollResult::Kind::kEnrolled) {
    std::fprintf(stderr, "enrollment failed\n");
    return 1;
  }
  while (done < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  long rss_start = ProcStatusField(getpid(), "VmRSS");
  long threads_start = ProcStatusField(getpid(), "Threads");
  int fds_start = OpenDescriptors();
  double cpu_start = CpuSeconds();
  int start = done;
  auto t0 = std::chrono::steady_clock::now();
  long rss_mid = 0;
  while (done - start < cycles) {
    if (done - start >= cycles / 2 && rss_mid == 0) rss_mid = ProcStatusField(getpid(), "VmRSS");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double cpu = CpuSeconds() - cpu_start;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long rss_end = ProcStatusField(getpid(), "VmRSS");
  std::printf("cycles (configuration fetch + heartbeat): %d in %.2f s\n", cycles, wall);
  std::printf("agent-side CPU per cycle: %.0f us\n", cpu / cycles * 1e6);
  std::printf("RSS: %ld kB after 10 cycles, %ld kB after %d, %ld kB after %d\n", rss_start, rss_mid,
              cycles / 2, rss_end, cycles);
  std::printf("threads: %ld -> %ld; descriptors: %d -> %d\n", threads_start,
              ProcStatusField(getpid(), "Threads"), fds_start, OpenDescriptors());
  (void)fleet.StopFleetLoop();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
