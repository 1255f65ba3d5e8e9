// A failing tenant against the agent's log: an in-process agent pulls from the
// development tenant at a short interval; every job goes to a TCP printer that is not
// there (each job fails) and every acknowledgement is answered 503 (each ack fails and
// the jobs are handed out again). Runs for SECONDS with agent.log set up as the agent
// sets it up, then reports the log files' sizes and line counts.
//
//   log_bench [SECONDS] [INTERVAL_MS] [LIMIT]     (defaults: 60, 10, 1)
//
// LIMIT 0 writes every line (no limit on a flooding call site), to compare.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/server.h"
#include "common/base64.h"
#include "common/file_util.h"
#include "common/log.h"
#include "config/config_store.h"
#include "dev_tenant/dev_tenant.h"
#include "testing/temp_dir.h"

namespace {

using namespace plovex;

struct FileFacts {
  uintmax_t bytes = 0;
  size_t lines = 0;
  size_t summaries = 0;
};

FileFacts Facts(const std::string& path) {
  FileFacts f;
  auto text = ReadFile(path);
  if (!text.ok()) return f;
  f.bytes = text->size();
  for (size_t pos = 0; pos < text->size();) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    ++f.lines;
    if (text->substr(pos, nl - pos).find(" left out ") != std::string::npos) ++f.summaries;
    pos = nl + 1;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 10;
  const bool limit = argc > 3 ? std::atoi(argv[3]) != 0 : true;

  testing::TempDir dir;
  auto tenant = devtenant::DevTenant::Start({});
  if (!tenant.ok()) {
    std::fprintf(stderr, "dev tenant: %s\n", tenant.status().message().c_str());
    return 1;
  }
  // A loopback port with nothing listening: every print attempt is refused at once.
  const std::string dead_printer = "127.0.0.1:9";
  for (int i = 0; i < 500; ++i) {
    (*tenant)->Add(json::Value{{"id", "failing-" + std::to_string(i)},
                               {"clientId", "bench"},
                               {"destination", "tcp"},
                               {"address", dead_printer},
                               {"contentType", "escpos"},
                               {"payloadBase64", EncodeBase64("x\n")},
                               {"copies", 1}});
  }
  (*tenant)->SetAckAnswer(503, "tenant is failing");
  {
    auto store = config::NewConfigStore(dir.Sub("config.json"), {});
    if (!store.ok() || !(*store)->SetPullConfig((*tenant)->url(), (*tenant)->secret()).ok()) {
      std::fprintf(stderr, "config store failed\n");
      return 1;
    }
  }
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::SetStderrForTesting(null_fd);
  log::Limits limits;
  if (!limit) limits.lines_per_window = 0;
  auto close_log = log::SetupLogging(dir.Sub("data"), limits);
  if (!close_log.ok()) {
    std::fprintf(stderr, "log: %s\n", close_log.status().message().c_str());
    return 1;
  }

  agent::Config config;
  config.address = "127.0.0.1:0";
  config.config_path = dir.Sub("config.json");
  config.job_store_path = dir.Sub("jobs.json");
  auto server = agent::Server::New(config);
  server->pull().SetLoopOptions(std::chrono::milliseconds(interval_ms));
  server->pull().Start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  server->pull().Stop();
  server.reset();
  (*close_log)();
  log::SetStderrForTesting(-1);

  std::printf(
      "failing tenant for %d s (claim every %d ms, 500 jobs to a dead printer, every ack "
      "answered 503), %s, bound %lld bytes per file\n",
      seconds, interval_ms,
      limit ? "at most 10 lines a minute per call site" : "every line written", limits.file_bytes);
  int64_t handed_out = 0;
  for (const auto& e : (*tenant)->Entries()) handed_out += e.claims;
  std::printf("  jobs handed out by the tenant: %lld\n", static_cast<long long>(handed_out));
  uintmax_t total = 0;
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    std::string path = dir.Sub("data/agent.log") + suffix;
    if (!std::filesystem::exists(path)) continue;
    FileFacts f = Facts(path);
    total += f.bytes;
    std::printf("  agent.log%-3s %10ju bytes %8zu lines %6zu summary lines\n", suffix, f.bytes,
                f.lines, f.summaries);
  }
  std::printf("  all files: %ju bytes\n", total);
  return 0;
}
