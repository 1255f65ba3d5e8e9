#include "jobs/printer_follower.h"

#include <utility>
#include <vector>

#include "printer/words.h"

namespace plovex::jobs {
namespace {

// The first reason among `reasons` by which the printing system or the printer says
// it refused the document (printer::IsRefusal), or empty.
std::string_view RefusalIn(const std::vector<std::string>& reasons) {
  for (const std::string& r : reasons) {
    if (printer::IsRefusal(r)) return r;
  }
  return {};
}

}  // namespace

PrinterSide ApplyJobState(const PrinterSide& side, const printer::JobAttributes& got,
                          SystemTime now) {
  PrinterSide next = side;
  next.state = got.state;
  next.reasons = BoundReasons(got.reasons);
  next.message = got.message;
  if (!got.queue.empty()) next.queue = got.queue;
  if (next.state == kPrinterCompleted) {
    // A refusal seen while the job was in the queue stays the truth: the scheduler may
    // still end such a job "completed".
    std::string_view refusal = RefusalIn(got.reasons);
    if (refusal.empty()) refusal = RefusalIn(side.reasons);
    if (!refusal.empty()) {
      next.state = std::string(kPrinterAborted);
      if (RefusalIn(next.reasons).empty()) next.reasons.emplace_back(refusal);
    }
  }
  if (next.state != side.state || next.reasons != side.reasons || next.queue != side.queue) {
    next.updated_at = now;
  }
  return next;
}

PrinterSide GoneJobState(const PrinterSide& side, SystemTime now) {
  PrinterSide next = side;
  next.state = std::string(kPrinterAborted);
  next.reasons = {std::string(kReasonJobGone)};
  next.updated_at = now;
  return next;
}

PrinterFollower::PrinterFollower(JobStore* store, std::shared_ptr<printer::IppClient> ipp)
    : PrinterFollower(store, std::move(ipp), Options()) {}

PrinterFollower::PrinterFollower(JobStore* store, std::shared_ptr<printer::IppClient> ipp,
                                 Options options)
    : store_(store), ipp_(std::move(ipp)), options_(options) {}

PrinterFollower::~PrinterFollower() {
  // The executor's destructor runs the pending timer at once; the round sees this.
  stopping_ = true;
}

void PrinterFollower::Follow(const std::string& id) {
  MutexLock lock(&mu_);
  ids_[id] = ++follows_;
  ScheduleLocked(true);
}

void PrinterFollower::Resume() {
  if (store_ == nullptr) return;
  MutexLock lock(&mu_);
  for (std::string& id : store_->ListUnendedPrinterSides()) ids_[std::move(id)] = ++follows_;
  if (!ids_.empty()) ScheduleLocked(true);
}

Status PrinterFollower::CancelInQueue(const PrinterSide& side) {
  return ipp_->CancelJob(side.job_id);
}

Result<printer::JobAttributes> PrinterFollower::Read(int64_t job_id) {
  auto got = ipp_->GetJobs({job_id});
  if (!got.ok()) return got.status();
  if (got->size() != 1 || !got->front().found || got->front().state.empty()) {
    return Status::Error("ipp: job " + std::to_string(job_id) + " not found", Code::kNotFound);
  }
  return got->front();
}

int64_t PrinterFollower::followed() const {
  MutexLock lock(&mu_);
  return static_cast<int64_t>(ids_.size());
}

void PrinterFollower::ScheduleLocked(bool now) {
  if (scheduled_ || stopping_) return;
  scheduled_ = true;
  if (now) {
    executor_.Post([this] { Poll(); });
  } else {
    executor_.PostAfter(options_.poll_interval, [this] { Poll(); });
  }
}

void PrinterFollower::Poll() {
  if (stopping_) return;
  polls_++;
  std::map<std::string, uint64_t> ids;
  {
    MutexLock lock(&mu_);
    ids = ids_;
  }
  const SystemTime now = std::chrono::system_clock::now();
  std::vector<JobStore::PrinterSideChange> followed;
  std::vector<int64_t> job_ids;
  std::vector<std::string> done;
  for (const auto& [id, follow] : ids) {
    std::optional<PrinterSide> side = store_->PrinterOf(id);
    if (!side || IsPrinterSideEnded(side->state) || now - side->since > options_.max_follow) {
      done.push_back(id);
      continue;
    }
    job_ids.push_back(side->job_id);
    followed.push_back({id, std::move(*side)});
  }
  if (!job_ids.empty()) {
    auto states = ipp_->GetJobs(job_ids);
    if (states.ok() && states->size() == followed.size()) {
      std::vector<JobStore::PrinterSideChange> changes;
      for (size_t i = 0; i < followed.size(); ++i) {
        const printer::JobAttributes& got = (*states)[i];
        PrinterSide& side = followed[i].side;
        const std::string& id = followed[i].id;
        if (!got.found || got.state.empty()) {
          auto [it, first] = unknown_since_.try_emplace(id, std::chrono::steady_clock::now());
          if (!first && std::chrono::steady_clock::now() - it->second >= options_.max_unknown) {
            // Forgotten by the printing system: the job ended there without a word.
            changes.push_back({id, GoneJobState(side, now)});
            done.push_back(id);
          }
          continue;
        }
        unknown_since_.erase(id);
        PrinterSide next = ApplyJobState(side, got, now);
        if (next == side) continue;
        const bool ended = IsPrinterSideEnded(next.state);
        changes.push_back({id, std::move(next)});
        if (ended) done.push_back(id);
      }
      // A save error leaves the change in memory; the next save writes it.
      store_->SetPrinterSides(changes).IgnoreError();
    }
  }
  for (const std::string& id : done) unknown_since_.erase(id);
  MutexLock lock(&mu_);
  for (const std::string& id : done) {
    auto it = ids_.find(id);
    if (it != ids_.end() && it->second == ids[id]) ids_.erase(it);
  }
  scheduled_ = false;
  if (!ids_.empty()) ScheduleLocked(false);
}

}  // namespace plovex::jobs
