#include "testing/fake_ipp_client.h"

namespace plovex::testing {
namespace {

Status Unreachable() {
  return Status::Error("cups: cannot reach the scheduler", Code::kUnavailable);
}

}  // namespace

void FakeIppClient::SetReachable(bool reachable) {
  MutexLock lock(&mu_);
  reachable_ = reachable;
}

void FakeIppClient::SetPrinter(const printer::PrinterAttributes& printer) {
  MutexLock lock(&mu_);
  printers_[printer.name] = printer;
}

void FakeIppClient::SetJob(int64_t job_id, const std::string& state,
                           std::vector<std::string> reasons) {
  MutexLock lock(&mu_);
  // Creates the job on first use; a later call for the same id replaces its state and reasons in
  // the same entry.
  printer::JobAttributes& job = jobs_[job_id];
  job.job_id = job_id;
  job.state = state;
  job.reasons = std::move(reasons);
}

void FakeIppClient::SetJob(const printer::JobAttributes& job) {
  MutexLock lock(&mu_);
  jobs_[job.job_id] = job;
}

Result<std::vector<printer::PrinterAttributes>> FakeIppClient::ListPrinters() {
  MutexLock lock(&mu_);
  if (!reachable_) return Unreachable();
  std::vector<printer::PrinterAttributes> out;
  for (const auto& [name, p] : printers_) out.push_back(p);
  return out;
}

Result<printer::PrinterAttributes> FakeIppClient::GetPrinter(const std::string& queue) {
  MutexLock lock(&mu_);
  if (!reachable_) return Unreachable();
  auto it = printers_.find(queue);
  if (it == printers_.end()) return Status::Error("ipp: not found", Code::kNotFound);
  return it->second;
}

Result<std::vector<printer::JobAttributes>> FakeIppClient::GetJobs(
    const std::vector<int64_t>& job_ids) {
  MutexLock lock(&mu_);
  // Counted before the reachability check, so failed polls are in the count too.
  ++get_jobs_calls_;
  if (!reachable_) return Unreachable();
  std::vector<printer::JobAttributes> out;
  for (int64_t id : job_ids) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
      // An unknown id is no error here: the answer keeps one entry per requested id, in request
      // order. With only job 7 set, {7, 9} gives job 7 and then an entry for 9 with found = false.
      printer::JobAttributes missing;
      missing.job_id = id;
      missing.found = false;
      out.push_back(missing);
    } else {
      out.push_back(it->second);
    }
  }
  return out;
}

Status FakeIppClient::CancelJob(int64_t job_id) {
  MutexLock lock(&mu_);
  if (!reachable_) return Unreachable();
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return Status::Error("ipp: not found", Code::kNotFound);
  // Unknown jobs and unreachable calls have returned by now, so the list holds accepted cancels
  // only.
  cancelled_.push_back(job_id);
  it->second.state = "canceled";
  it->second.reasons = {"job-canceled-by-user"};
  return Status::OK();
}

int FakeIppClient::get_jobs_calls() const {
  MutexLock lock(&mu_);
  return get_jobs_calls_;
}

std::vector<int64_t> FakeIppClient::cancelled() const {
  MutexLock lock(&mu_);
  return cancelled_;
}

}  // namespace plovex::testing
