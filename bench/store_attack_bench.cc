// Job store growth under large finished jobs: bytes written per small job.
//
//   store_attack_bench [LARGE_JOBS] [DIR]
//
// Fills a job store with LARGE_JOBS (default 11) failed 16 MiB jobs (about 22 MiB of
// Base64 each; failed jobs keep their payload for retry), then submits small jobs
// and reports, per small job, the bytes the process wrote (wchar of /proc/self/io) and
// the time until its Create returned, plus the size of "jobs.json". It runs twice:
// without a bound on stored payloads (the store as it was) and with the store's
// bound (kMaxStoredPayloadBytes).
//
// Files go to DIR (default: a new directory under $TMPDIR or /tmp), removed at the end.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "common/base64.h"
#include "jobs/job_store.h"

namespace {

using plovex::jobs::Job;
using plovex::jobs::JobRecord;
using plovex::jobs::JobStatus;
using plovex::jobs::JobStore;
using Clock = std::chrono::steady_clock;

uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

Job MakeJob(const std::string& id, const std::string& payload_base64) {
  Job j;
  j.id = id;
  j.client_id = "bench";
  j.destination = "system";
  j.printer_id = "P";
  j.content_type = "pdf";
  j.payload_base64 = payload_base64;
  j.copies = 1;
  return j;
}

bool Fail(JobStore& store, const std::string& id) {
  JobRecord r = *store.Get(id);
  JobStatus seen = r.status;
  r.status.state = "processing";
  if (!store.Update(r, seen).ok()) return false;
  seen = r.status;
  r.status.state = "failed";
  r.status.error = "printer on fire";
  r.status.updated_at = std::chrono::system_clock::now();
  return store.Update(r, seen).ok();
}

void Run(const std::string& dir, const char* label, uint64_t bound, int large_jobs,
         const std::string& large) {
  const std::string path = dir + "/jobs-" + std::to_string(bound) + ".json";
  auto opened = plovex::jobs::NewJobStore(path, bound);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.status().message().c_str());
    std::exit(1);
  }
  JobStore& store = **opened;
  for (int i = 0; i < large_jobs; ++i) {
    std::string id = "large-" + std::to_string(i);
    if (!store.Create(MakeJob(id, large)).status.ok() || !Fail(store, id)) {
      std::fprintf(stderr, "large job %d failed\n", i);
      std::exit(1);
    }
  }
  constexpr int kSmall = 5;
  uint64_t written = 0;
  double ms = 0;
  for (int i = 0; i < kSmall; ++i) {
    uint64_t before = BytesWritten();
    Clock::time_point start = Clock::now();
    if (!store.Create(MakeJob("small-" + std::to_string(i), "aGVsbG8=")).status.ok()) std::exit(1);
    ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    written += BytesWritten() - before;
  }
  std::printf(
      "%-22s stored jobs %3zu  jobs.json %8.1f MiB  written per small job %8.1f MiB  "
      "%7.1f ms per small job\n",
      label, store.List("", "", 0).size(), FileSize(path) / 1048576.0, written / kSmall / 1048576.0,
      ms / kSmall);
}

}  // namespace

int main(int argc, char** argv) {
  int large_jobs = argc > 1 ? std::atoi(argv[1]) : 11;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/store-attack-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  // 16 MiB of document, as Base64 (about 22 MiB).
  const std::string large = plovex::EncodeBase64(std::string(16u << 20, '\x25'));
  std::printf("%d failed jobs of %.1f MiB Base64 each, then 5 small jobs\n", large_jobs,
              large.size() / 1048576.0);
  Run(dir, "no payload bound:", std::numeric_limits<uint64_t>::max(), large_jobs, large);
  Run(dir, "32 MiB payload bound:", plovex::jobs::kMaxStoredPayloadBytes, large_jobs, large);
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
