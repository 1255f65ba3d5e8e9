// The "jobs.json" loader: the store opened over any file text either refuses it with
// an error or holds records whose file form opens again to the same records.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/file_util.h"
#include "fuzz/fuzz_check.h"
#include "jobs/job_store.h"

namespace {

// One file per fuzzing process, in memory where the system has /dev/shm.
const std::string& FilePath() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/plovex-jobs-fuzz-" + std::to_string(getpid()) + ".json";
  }();
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() { unlink(FilePath().c_str()); }
} remove_at_exit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using plovex::jobs::JobRecord;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(plovex::WriteFileAtomic(FilePath(), text).ok());
  auto store = plovex::jobs::NewJobStore(FilePath());
  if (!store.ok()) return 0;
  std::vector<JobRecord> records = (*store)->List("", "", 0);
  (void)(*store)->Stats();
  (void)(*store)->LastFailedError();
  FUZZ_CHECK(plovex::WriteFileAtomic(FilePath(), plovex::jobs::EncodeJobsFile(records)).ok());
  auto again = plovex::jobs::NewJobStore(FilePath());
  FUZZ_CHECK(again.ok());
  // Each record's job id is its key, so the file form keys them the same way.
  FUZZ_CHECK((*again)->List("", "", 0) == records);
  return 0;
}
