// Tenant pull benchmark: JOBS small ESC/POS jobs wait in the development tenant; an
// in-process agent pulls them at a short interval and prints them to a TCP sink on
// another host (a network namespace: pulled jobs may not print to this computer;
// needs root and ip netns).
//
//   pull_bench [JOBS] [INTERVAL_MS] [BATCH]     (defaults: 1000, 10, 10)
//
// Reports jobs per second from the first claim to the last acknowledgement "done",
// and to the last job printed.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/server.h"
#include "common/base64.h"
#include "common/log.h"
#include "config/config_store.h"
#include "dev_tenant/dev_tenant.h"
#include "testing/peer_namespace.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace plovex;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 10;
  const int batch = argc > 3 ? std::atoi(argv[3]) : devtenant::kDefaultBatch;

  testing::TempDir dir;
  if (!testing::PeerNamespace::Available()) {
    std::fprintf(stderr, "needs root and ip netns (the printer is another host)\n");
    return 1;
  }
  testing::PeerNamespace peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "the peer namespace could not be made\n");
    return 1;
  }
  testing::TcpSink sink(peer);
  devtenant::Options options;
  options.batch = batch;
  auto tenant = devtenant::DevTenant::Start(options);
  if (!tenant.ok()) {
    std::fprintf(stderr, "dev tenant: %s\n", tenant.status().message().c_str());
    return 1;
  }
  const std::string payload = EncodeBase64(std::string(512, 'x') + "\n");
  for (int i = 0; i < jobs; ++i) {
    (*tenant)->Add(json::Value{{"id", "bench-" + std::to_string(i)},
                               {"clientId", "bench"},
                               {"destination", "tcp"},
                               {"address", sink.address()},
                               {"contentType", "escpos"},
                               {"payloadBase64", payload},
                               {"copies", 1}});
  }
  {
    auto store = config::NewConfigStore(dir.Sub("config.json"), {});
    if (!store.ok() || !(*store)->SetPullConfig((*tenant)->url(), (*tenant)->secret()).ok()) {
      std::fprintf(stderr, "config store failed\n");
      return 1;
    }
  }
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::SetStderrForTesting(null_fd);  // one "claimed" line per cycle
  agent::Config config;
  config.address = "127.0.0.1:0";
  config.config_path = dir.Sub("config.json");
  config.job_store_path = dir.Sub("jobs.json");
  auto server = agent::Server::New(config);
  server->pull().SetLoopOptions(std::chrono::milliseconds(interval_ms));

  server->pull().Start();
  const Clock::time_point first_claim = Clock::now() + std::chrono::milliseconds(interval_ms);
  while ((*tenant)->Acknowledged() < static_cast<size_t>(jobs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Clock::duration acked = Clock::now() - first_claim;
  sink.WaitForConnections(jobs, std::chrono::minutes(5));
  const Clock::duration printed = Clock::now() - first_claim;
  server->pull().Stop();
  size_t done = 0;
  for (const auto& e : (*tenant)->Entries()) done += e.ack == "done" ? 1 : 0;
  server.reset();
  log::SetStderrForTesting(-1);

  std::printf("tenant pull: %d jobs of 513 bytes, claim batch %d, interval %d ms\n", jobs, batch,
              interval_ms);
  std::printf("  first claim -> all acknowledged \"done\" (%zu): %.2f s, %.0f jobs/s\n", done,
              Seconds(acked), jobs / Seconds(acked));
  std::printf("  first claim -> all printed to the TCP sink (%d): %.2f s, %.0f jobs/s\n",
              sink.Accepted(), Seconds(printed), jobs / Seconds(printed));
  std::printf("  at the agent's 2 s interval the batch bounds it to %.0f jobs/s\n", batch / 2.0);
  return 0;
}
