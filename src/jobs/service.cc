#include "jobs/service.h"

#include <filesystem>

#include "common/fallback_file.h"
#include "common/log.h"
#include "printer/tcp.h"
#include "printer/tcp_status.h"

namespace plovex::jobs {
namespace {

// A jobs file larger than this (about 500 small jobs) is opened on a start-up thread.
constexpr uintmax_t kOpenInBackgroundBytes = 512 * 1024;

}  // namespace

JobService::JobService(printer::Cached* printers, std::shared_ptr<printer::IppClient> ipp)
    : printers_(printers), ipp_(std::move(ipp)) {}

JobService::~JobService() {
  // Comes first because the start-up thread assigns the members reset below, and destroying a
  // std::thread that is still joinable ends the process.
  FinishOpening();
  // Job runs use the store and the follower: end them before either goes.
  runner_.reset();
  follower_.reset();
}

void JobService::Open(const std::string& path) {
  std::string file = path;
  bool fallback = false;
  if (file.empty()) {
    file = FallbackFilePath("/plovex-print-agent-jobs.json");
    fallback = true;
  }
  std::error_code size_error;
  // A missing file sets size_error and is opened at once, as is one of exactly 524288 bytes; only
  // a larger one goes to the thread.
  const uintmax_t size = file.empty() ? 0 : std::filesystem::file_size(file, size_error);
  if (!size_error && size > kOpenInBackgroundBytes) {
    // The path and flag are captured by copy, since the thread can outlive this call.
    opener_ = std::thread([this, file, fallback] { OpenNow(file, fallback); });
  } else {
    OpenNow(file, fallback);
  }
}

void JobService::FinishOpening() {
  // Not joinable when no thread was started or it was already joined, so the destructor can call
  // this again after the owner did.
  if (opener_.joinable()) opener_.join();
}

void JobService::OpenNow(const std::string& path, bool fallback) {
  // An empty path: no private fall-back directory could be made (logged).
  auto open_store = [](const std::string& path) -> Result<std::unique_ptr<JobStore>> {
    if (path.empty()) return Status::Error("no private fall-back directory");
    return NewJobStore(path);
  };
  auto opened = open_store(path);
  if (opened.ok()) {
    store_ = std::move(*opened);
    if (fallback) fallback_file_ = path;
  } else {
    // The damaged file is left as it is; jobs go to the fall-back file meanwhile.
    log::Printf("job store unavailable: {}", opened.status().message());
    std::string other_path = FallbackFilePath("/plovex-print-agent-jobs-fallback.json");
    auto other = open_store(other_path);
    if (other.ok()) {
      store_ = std::move(*other);
      fallback_file_ = other_path;
    }
  }
  JobRunner::Options runner_options;
  // The observer is set before Resume below, so that changes found by the first poll round are
  // reported too.
  if (store_ && observer_) store_->SetChangeObserver(observer_);
  if (store_) {
    follower_ = std::make_unique<PrinterFollower>(store_.get(), ipp_);
    runner_options.follower = follower_.get();
    // Jobs still in their print queues at the last stop are followed again.
    follower_->Resume();
  }
  // Built even when store_ is null: Submit, Cancel and Retry call the runner without checking for
  // a store.
  runner_ = std::make_unique<JobRunner>(store_.get(), printers_, runner_options);

  std::vector<std::function<void()>> after;
  {
    MutexLock lock(&mu_);
    open_ = true;
    // Taken in the same locked section that sets open_, so a function is either in this list or
    // its WhenOpen call sees the open store. They run after the lock is released, because they may
    // call methods that take mu_.
    after.swap(after_open_);
    opened_.SignalAll();
  }
  for (auto& fn : after) fn();
}

void JobService::Wait() const {
  MutexLock lock(&mu_);
  while (!open_) opened_.Wait(&mu_);
}

bool JobService::IsOpen() const {
  MutexLock lock(&mu_);
  return open_;
}

// Calls `fn` outside the lock. One passed in just after opening can run before queued ones have
// finished, so callers can't rely on an order between them.
void JobService::WhenOpen(std::function<void()> fn) {
  {
    MutexLock lock(&mu_);
    if (!open_) {
      after_open_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

std::optional<JobService::Snapshot> JobService::Peek() const {
  if (!IsOpen() || !store_) return std::nullopt;
  return Snapshot{store_->Stats(), store_->UnseenFailed(), fallback_file_,
                  runner_->WaitingPrinters()};
}

JobService::Answer JobService::Submit(const Caller& caller, Job job) {
  Wait();
  return runner_->Submit(caller, std::move(job));
}

int64_t JobService::QueueRoom() const {
  Wait();
  return store_ ? store_->QueueRoom() : 0;
}

JobService::Answer JobService::Cancel(const Caller& caller, std::string_view id) {
  Wait();
  return runner_->Cancel(caller, id);
}

JobService::Answer JobService::Retry(const Caller& caller, std::string_view id) {
  Wait();
  return runner_->Retry(caller, id);
}

std::optional<JobRecord> JobService::Get(const Caller& caller, std::string_view id) const {
  JobStore* jobs = store();
  if (!jobs) return std::nullopt;
  std::optional<JobRecord> record = jobs->Get(id);
  if (!record || !OwnedBy(record->job, caller)) return std::nullopt;
  return record;
}

std::vector<JobRecord> JobService::List(const Caller& caller, std::string_view state,
                                        std::string_view client_id, int64_t limit,
                                        bool newest) const {
  JobStore* jobs = store();
  if (!jobs) return {};
  return newest ? jobs->ListNewest(state, client_id, limit, caller)
                : jobs->List(state, client_id, limit, caller);
}

Result<int64_t> JobService::MarkSeen(const Caller& caller, const std::vector<std::string>& ids) {
  JobStore* jobs = store();
  if (!jobs) return Status::Error("job store is unavailable", Code::kFailedPrecondition);
  std::vector<std::string> own;
  own.reserve(ids.size());
  for (const std::string& id : ids) {
    if (Get(caller, id)) own.push_back(id);
  }
  return jobs->MarkSeen(own);
}

JobService::PrinterReport JobService::TcpPrinterStatus(const Caller& caller,
                                                       std::string_view address, bool refresh,
                                                       bool from_outside) const {
  using Outcome = PrinterReport::Outcome;
  Wait();
  PrinterReport report;
  if (!store_) return report;
  Result<printer::TcpDestination> destination = printer::ParseTcpDestination(address);
  if (!destination.ok()) {
    report.outcome = Outcome::kInvalid;
    report.message = destination.status().message();
    return report;
  }
  report.address = destination->Canonical();
  report.place = destination->Place();
  std::optional<printer::TcpStatusBook::Learnt> last = runner_->status_book().Last(report.address);
  // The caller's jobs to this printer, however each wrote its address: the owner of the
  // computer needs them only for the language of a printer never asked.
  bool used = false;
  std::optional<printer::TcpLanguage> language;
  if (!caller.computer_owner || (refresh && !last)) {
    for (const auto& [written, types] : store_->TcpAddressesOf(caller)) {
      auto other = printer::ParseTcpDestination(written);
      if (!other.ok() || other->Canonical() != report.address) continue;
      used = true;
      for (const std::string& type : types) {
        if (auto l = printer::StatusLanguageFor(type)) language = l;
      }
    }
  }
  if (!used && !caller.computer_owner) {
    report.outcome = Outcome::kNotUsed;
    return report;
  }
  if (!refresh) {
    if (!last) {
      report.outcome = Outcome::kNotLearnt;
      return report;
    }
    report.outcome = Outcome::kFound;
    report.reply = last->reply;
    report.at = last->at;
    return report;
  }
  if (last) language = last->reply.status.language;
  if (!language) {
    report.outcome = Outcome::kNoLanguage;
    return report;
  }
  printer::TcpStatusReply reply = runner_->AskPrinter(*destination, *language, from_outside);
  if (reply.outcome == printer::TcpStatusReply::Outcome::kNotReached &&
      reply.error.Is(Code::kInvalidArgument)) {
    report.outcome = Outcome::kInvalid;
    report.message = reply.error.message();
    return report;
  }
  report.outcome = Outcome::kFound;
  report.reply = std::move(reply);
  report.at = std::chrono::system_clock::now();
  report.fresh = true;
  return report;
}

void JobService::AddOwnPort(uint16_t port) {
  WhenOpen([this, port] { runner_->AddOwnPort(port); });
}

Status JobService::Fold() {
  if (!IsOpen() || !store_) return Status::OK();
  return store_->Fold();
}

void JobService::RecoverOnce() {
  // The flag is used up by the first call even if the store is still opening; the recovery then
  // waits in the queue of WhenOpen.
  std::call_once(recovered_, [this] { WhenOpen([this] { runner_->RecoverInBackground(); }); });
}

}  // namespace plovex::jobs
