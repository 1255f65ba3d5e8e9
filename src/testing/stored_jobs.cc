#include "testing/stored_jobs.h"

#include <filesystem>

#include "common/base64.h"
#include "jobs/job_store.h"
#include "testing/temp_dir.h"

namespace plovex::testing {

Result<std::map<std::string, jobs::JobRecord>> StoredJobs(const std::string& path) {
  namespace fs = std::filesystem;
  TempDir copy("stored-jobs-");
  const std::string copied = copy.Sub(fs::path(path).filename().string());
  std::error_code ec;
  for (const auto& [from, to] :
       {std::pair{path, copied}, std::pair{jobs::JournalPath(path), jobs::JournalPath(copied)},
        std::pair{jobs::SpoolPath(path), jobs::SpoolPath(copied)}}) {
    if (fs::exists(from, ec)) fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) return Status::Error("copy " + from + ": " + ec.message());
  }
  Result<std::unique_ptr<jobs::JobStore>> store = jobs::NewJobStore(copied);
  if (!store.ok()) return store.status();
  std::map<std::string, jobs::JobRecord> out;
  for (jobs::JobRecord& record : (*store)->List("", "", 0)) {
    if (Result<std::string> document = (*store)->ReadDocument(record.job.id); document.ok()) {
      record.job.payload_base64 = EncodeBase64(*document);
    }
    std::string id = record.job.id;
    out.emplace(std::move(id), std::move(record));
  }
  return out;
}

}  // namespace plovex::testing
