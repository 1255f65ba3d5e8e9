#pragma once
// FakeIppClient: an IppClient whose printers and job states a test sets, counting
// the calls it gets.
//
// Thread safety: every operation may be called from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "printer/ipp_client.h"

namespace plovex::testing {

class FakeIppClient final : public printer::IppClient {
 public:
  // Reachable by default; unreachable: every call fails.
  void SetReachable(bool reachable);
  void SetPrinter(const printer::PrinterAttributes& printer);
  // A job the scheduler knows, with its state and reasons.
  void SetJob(int64_t job_id, const std::string& state, std::vector<std::string> reasons = {});
  // A job the scheduler knows, with every attribute given.
  void SetJob(const printer::JobAttributes& job);

  Result<std::vector<printer::PrinterAttributes>> ListPrinters() override;
  Result<printer::PrinterAttributes> GetPrinter(const std::string& queue) override;
  Result<std::vector<printer::JobAttributes>> GetJobs(const std::vector<int64_t>& job_ids) override;
  Status CancelJob(int64_t job_id) override;

  int get_jobs_calls() const;
  std::vector<int64_t> cancelled() const;

 private:
  mutable Mutex mu_;
  bool reachable_ GUARDED_BY(mu_) = true;
  std::map<std::string, printer::PrinterAttributes> printers_ GUARDED_BY(mu_);
  std::map<int64_t, printer::JobAttributes> jobs_ GUARDED_BY(mu_);
  std::vector<int64_t> cancelled_ GUARDED_BY(mu_);
  int get_jobs_calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace plovex::testing
