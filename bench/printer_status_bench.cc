// Label jobs to a network printer with and without asking the printer how it is.
//
//   printer_status_bench [JOBS] [ROUNDS]     (defaults 200, 3)
//
// Each round submits JOBS small ZPL label jobs at once to a simulated label printer
// on loopback that answers "~HS" as a ready printer and serves one connection at a
// time (as port-9100 printers do), through the job runner and a durable job store of
// its own, and times submission to the last "completed". Rounds alternate between
// status queries off and on; the report gives the median of each and their ratio
// (throughput with queries / without).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/mutex.h"
#include "jobs/job_runner.h"
#include "jobs/job_store.h"
#include "printer/cache.h"
#include "testing/status_printer.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using plovex::testing::StatusPrinter;

class NoQueues : public plovex::printer::System {
 public:
  plovex::Result<std::vector<plovex::printer::Info>> List(const plovex::Context&) override {
    return std::vector<plovex::printer::Info>{};
  }
  plovex::Status Print(const plovex::Context&, const std::string&, const std::string&,
                       std::string_view, int, const std::string&) override {
    return plovex::Status::Error("no print queues");
  }
};

// Seconds from the first submission to the last job completed.
double Round(int jobs, bool ask) {
  plovex::testing::TempDir dir;
  StatusPrinter printer(StatusPrinter::Kind::kZpl);
  auto store = plovex::jobs::NewJobStore(dir.path() + "/jobs.json");
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.status().message().c_str());
    std::exit(1);
  }
  plovex::Mutex mu;
  plovex::CondVar done;
  int completed = 0;
  (*store)->SetChangeObserver([&](const plovex::jobs::JobRecord& r) {
    if (r.status.state != plovex::jobs::kStateCompleted) return;
    plovex::MutexLock lock(&mu);
    ++completed;
    done.SignalAll();
  });
  plovex::printer::Cached printers(std::make_shared<NoQueues>(), std::chrono::seconds(15));
  plovex::jobs::JobRunner::Options options;
  options.ask_printers = ask;
  auto runner = std::make_unique<plovex::jobs::JobRunner>(store->get(), &printers, options);

  const Clock::time_point start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    plovex::jobs::Job job;
    job.id = "label-" + std::to_string(i);
    job.client_id = "bench";
    job.destination = "tcp";
    job.address = printer.address();
    job.content_type = "zpl";
    job.payload_base64 =
        plovex::EncodeBase64("^XA^FO50,50^A0N,40,40^FDLabel " + std::to_string(i) +
                             "^FS^BY2^BCN,80^FD" + std::to_string(100000 + i) + "^FS^XZ");
    if (runner->Submit(plovex::Caller::ComputerOwner(), std::move(job)).outcome !=
        plovex::jobs::JobRunner::Outcome::kAccepted) {
      std::fprintf(stderr, "job %d refused\n", i);
      std::exit(1);
    }
  }
  {
    plovex::MutexLock lock(&mu);
    while (completed < jobs) done.Wait(&mu);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  runner.reset();
  if (static_cast<int>(printer.Printed().size()) != jobs &&
      printer.WaitForPrinted(jobs, std::chrono::seconds(10)) == false) {
    std::fprintf(stderr, "the printer printed %zu of %d jobs\n", printer.Printed().size(), jobs);
    std::exit(1);
  }
  std::printf("  queries %-3s %d jobs in %.3f s (%.0f jobs/s), %d status queries\n",
              ask ? "on" : "off", jobs, seconds, jobs / seconds, printer.QueryConnections());
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("== %d small label jobs to a ready simulated label printer, %d rounds each ==\n",
              jobs, rounds);
  std::vector<double> off, on;
  for (int r = 0; r < rounds; ++r) {
    off.push_back(Round(jobs, false));
    on.push_back(Round(jobs, true));
  }
  const double off_s = Median(off), on_s = Median(on);
  std::printf(
      "median: off %.3f s (%.0f jobs/s), on %.3f s (%.0f jobs/s); on/off throughput %.2fx\n", off_s,
      jobs / off_s, on_s, jobs / on_s, off_s / on_s);
  return 0;
}
