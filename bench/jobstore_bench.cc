// Job store benchmark.
//
//   jobstore_bench [DIR [open]]      (open: section 4 alone)
//
// 1. Cost of one save as the store grows (small jobs): a Cancel of one job, which
//    rewrites the whole file (write + fsync + rename), at several store sizes up to
//    10,000 jobs; beside it the cost of encoding the whole map afresh (what a save
//    would cost without the kept encodings) and of the file write alone.
// 2. The same with one 16 MiB job (about 22 MiB of Base64) in the store.
// 3. Throughput: durable Creates per second from 1 and from 32 threads.
// 4. Opening (NewJobStore) a file of 5,000 queued jobs with 512-byte payloads, the
//    store an agent recovers after a crash, split into reading, parsing and the rest.
//
// Files go to DIR (default: a new directory under $TMPDIR or /tmp), removed at the end.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/file_util.h"
#include "common/json.h"
#include "jobs/job_store.h"

namespace {

using plovex::jobs::Job;
using plovex::jobs::JobRecord;
using plovex::jobs::JobStore;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Job SmallJob(const std::string& id) {
  Job j;
  j.id = id;
  j.client_id = "client-1";
  j.destination = "tcp";
  j.address = "192.168.1.50:9100";
  j.content_type = "escpos";
  j.payload_base64 = "G0BQbG92ZXggUHJpbnQgQWdlbnQKCgodVgA=";  // 26 bytes
  j.copies = 1;
  return j;
}

JobRecord CompletedRecord(const Job& job) {
  JobRecord r;
  r.job = job;
  r.status.id = job.id;
  r.status.state = "completed";
  r.status.updated_at = std::chrono::system_clock::now();
  r.attempts = 1;
  return r;
}

std::string Id(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "job-%06d", i);
  return buf;
}

std::unique_ptr<JobStore> OpenWith(const std::string& path, const std::vector<JobRecord>& records) {
  if (plovex::Status s = plovex::WriteFileAtomic(path, plovex::jobs::EncodeJobsFile(records));
      !s.ok()) {
    std::fprintf(stderr, "write: %s\n", s.message().c_str());
    std::exit(1);
  }
  auto store = plovex::jobs::NewJobStore(path);
  if (!store.ok()) {
    std::fprintf(stderr, "open: %s\n", store.status().message().c_str());
    std::exit(1);
  }
  return std::move(store).value();
}

// Median milliseconds of `reps` runs of `fn`.
template <typename Fn>
double MedianMs(int reps, Fn fn) {
  std::vector<double> ms;
  for (int i = 0; i < reps; i++) {
    auto start = Clock::now();
    fn();
    ms.push_back(MsSince(start));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Milliseconds to encode the whole map afresh the plain way (what every save would
// cost without the kept encodings): the JSON encoding alone, the document prebuilt.
double FullEncodeMs(const std::vector<JobRecord>& records) {
  // Records come in ascending id order; append without the object's linear key search.
  plovex::json::Value doc = plovex::json::Value::object();
  auto& members = doc.get_ref<plovex::json::Value::object_t&>();
  for (const JobRecord& r : records) members.emplace_back(r.job.id, plovex::jobs::ToJson(r));
  return MedianMs(3, [&] {
    std::string text = plovex::json::EncodeFile(doc);
    if (text.empty()) std::abort();
  });
}

void SaveCurve(const std::string& dir) {
  std::printf("== one save (Cancel of one job) vs store size, small jobs ==\n");
  std::printf("%8s %10s %12s %14s %14s\n", "jobs", "file KiB", "save ms", "write-only ms",
              "encode-all ms");
  for (int n : {1, 100, 500, 1000, 2500, 5000, 10000}) {
    std::vector<JobRecord> records;
    for (int i = 0; i < n; i++) records.push_back(CompletedRecord(SmallJob(Id(i))));
    records[0].status.state = "queued";
    std::string path = dir + "/curve-" + std::to_string(n) + ".json";
    auto store = OpenWith(path, records);
    double save = MedianMs(15, [&] {
      if (!store->Cancel(Id(0)).ok()) std::abort();
    });
    std::string text = plovex::jobs::EncodeJobsFile(store->List("", "", 0));
    double write = MedianMs(15, [&] {
      if (!plovex::WriteFileAtomic(path + ".raw", text).ok()) std::abort();
    });
    std::printf("%8d %10zu %12.2f %14.2f %14.2f\n", n, text.size() / 1024, save, write,
                FullEncodeMs(records));
  }
}

void BigPayload(const std::string& dir) {
  std::printf("\n== one save with one 16 MiB job (22 MiB Base64) + 100 small jobs ==\n");
  std::vector<JobRecord> records;
  for (int i = 0; i < 100; i++) records.push_back(CompletedRecord(SmallJob(Id(i))));
  Job big = SmallJob("big");
  big.payload_base64 = std::string(16 * 1024 * 1024 / 3 * 4, 'A');
  records.push_back(CompletedRecord(big));
  records.back().status.state = "processing";
  std::string path = dir + "/big.json";
  auto store = OpenWith(path, records);
  double save = MedianMs(7, [&] {
    if (!store->Cancel("big").ok()) std::abort();
  });
  std::string text = plovex::jobs::EncodeJobsFile(store->List("", "", 0));
  double write = MedianMs(7, [&] {
    if (!plovex::WriteFileAtomic(path + ".raw", text).ok()) std::abort();
  });
  std::printf("file %zu KiB: save %.1f ms, write-only %.1f ms, encode-all %.1f ms\n",
              text.size() / 1024, save, write, FullEncodeMs(records));
}

// `serialised`: the callers take turns (one Create, and so one save, at a time), as
// when the store's lock is held during the file write.
void Throughput(const std::string& dir, int threads, int base_jobs, double seconds,
                bool serialised) {
  std::mutex turn;
  std::vector<JobRecord> records;
  for (int i = 0; i < base_jobs; i++) records.push_back(CompletedRecord(SmallJob(Id(i))));
  std::string path = dir + "/tp-" + std::to_string(threads) + "-" + std::to_string(base_jobs);
  auto store = OpenWith(path, records);
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); i++) {
        std::unique_lock<std::mutex> lock(turn, std::defer_lock);
        if (serialised) lock.lock();
        auto r = store->Create(SmallJob("new-" + std::to_string(t) + "-" + std::to_string(i)));
        if (!r.created || !r.status.ok()) std::abort();
        done++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double secs = MsSince(start) / 1000;
  std::printf("%3d threads%s, store of %5d jobs: %8.0f durable creates/s (%ld in %.1f s)\n",
              threads, serialised ? " taking turns" : "", base_jobs, done.load() / secs,
              done.load(), secs);
}

}  // namespace

void Open(const std::string& dir) {
  std::printf("\n== opening a store of 5,000 queued jobs (512-byte payloads) ==\n");
  std::vector<JobRecord> records;
  const std::string payload = plovex::EncodeBase64(std::string(512, 'E'));
  for (int i = 0; i < 5000; ++i) {
    JobRecord r = CompletedRecord(SmallJob(Id(i)));
    r.job.payload_base64 = payload;
    r.status.state = "queued";
    r.attempts = 0;
    records.push_back(std::move(r));
  }
  const std::string path = dir + "/open.json";
  if (!plovex::WriteFileAtomic(path, plovex::jobs::EncodeJobsFile(records)).ok()) std::exit(1);
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    plovex::Result<std::string> text = plovex::ReadFile(path);
    double read = MsSince(start);
    start = Clock::now();
    plovex::Result<plovex::json::Value> doc = plovex::json::Parse(*text);
    double parse = MsSince(start);
    start = Clock::now();
    auto store = plovex::jobs::NewJobStore(path);
    double open = MsSince(start);
    if (!doc.ok() || !store.ok()) std::exit(1);
    std::printf("%zu bytes: read %.1f ms, parse %.1f ms, whole open %.1f ms\n", text->size(), read,
                parse, open);
  }
}

int main(int argc, char** argv) {
  std::string dir;
  bool own = argc < 2;
  if (own) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/jobstore-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  } else {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  }
  if (argc > 2 && std::string(argv[2]) == "open") {
    Open(dir);
    return 0;
  }
  SaveCurve(dir);
  BigPayload(dir);
  std::printf("\n== durable creates per second (each returns after its save) ==\n");
  for (int base : {0, 1000}) {
    Throughput(dir, 1, base, 3.0, false);
    Throughput(dir, 32, base, 3.0, true);
    Throughput(dir, 32, base, 3.0, false);
  }
  Open(dir);
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
