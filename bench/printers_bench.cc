// Benchmark of printer listing against a private CUPS scheduler with many queues.
//
//   printers_bench [QUEUES]     (default 500; needs root and cupsd)
//
// Creates QUEUES raw queues, then times the first listing through the cache (a
// synchronous "lpstat -p -d" and its parse), a forced refresh (Fresh) and a cached
// read (List on a fresh cache), then a refresh that also asks the scheduler over IPP
// for every queue's description (the agent's listing). Prints one line per
// measurement.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "printer/cache.h"
#include "printer/cups_system.h"
#include "testing/private_cups.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace plovex;
  const int queues = argc > 1 ? std::atoi(argv[1]) : 500;
  if (!testing::PrivateCups::Installed()) {
    std::fprintf(stderr, "printers_bench: cupsd is not installed\n");
    return 2;
  }
  testing::PrivateCups cups;
  if (Status s = cups.Start(); !s.ok()) {
    std::fprintf(stderr, "printers_bench: %s\n", s.message().c_str());
    return 1;
  }
  auto start = Clock::now();
  for (int i = 0; i < queues; ++i) {
    // Port 9 on loopback: nothing is printed, the queues only need to exist.
    if (Status s = cups.AddRawQueue("bench_queue_" + std::to_string(i), 9); !s.ok()) {
      std::fprintf(stderr, "printers_bench: %s\n", s.message().c_str());
      return 1;
    }
  }
  std::printf("create %d queues: %.0f ms\n", queues, Millis(Clock::now() - start));

  printer::Cached cache(std::make_shared<printer::CupsSystem>(), std::chrono::seconds(15));
  const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));

  start = Clock::now();
  Result<std::vector<printer::Info>> first = cache.List(ctx);
  const auto first_time = Clock::now() - start;
  if (!first.ok()) {
    std::fprintf(stderr, "printers_bench: %s\n", first.status().message().c_str());
    return 1;
  }
  std::printf("first listing (%zu printers): %.1f ms\n", first->size(), Millis(first_time));

  start = Clock::now();
  Result<std::vector<printer::Info>> fresh = cache.Fresh(ctx);
  std::printf("refresh (%zu printers): %.1f ms\n", fresh.ok() ? fresh->size() : 0,
              Millis(Clock::now() - start));

  start = Clock::now();
  constexpr int kReads = 1000;
  for (int i = 0; i < kReads; ++i) (void)cache.List(ctx);
  std::printf("cached read: %.3f ms each\n", Millis(Clock::now() - start) / kReads);

  printer::Cached described(std::make_shared<printer::CupsSystem>("", printer::NewIppClient()),
                            std::chrono::seconds(15));
  (void)described.Fresh(ctx);  // the first connection's set-up is not the listing's
  start = Clock::now();
  Result<std::vector<printer::Info>> full = described.Fresh(ctx);
  size_t raw = 0;
  if (full.ok()) {
    for (const printer::Info& info : *full) raw += info.is_raw ? 1 : 0;
  }
  std::printf("refresh with descriptions over IPP (%zu printers, %zu raw): %.1f ms\n",
              full.ok() ? full->size() : 0, raw, Millis(Clock::now() - start));
  return first->size() == static_cast<size_t>(queues) ? 0 : 1;
}
