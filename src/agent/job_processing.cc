// Job submission (queueJob) and processing (processJob) with its cancel handles.
//
// Processing writes through JobStore::Update, which applies a write only while the
// stored status is still the one this run last wrote or was given. A cancellation or
// a retry changes the stored status, so every later write of the old run is refused
// and the run ends: a cancelled job is never turned back into "processing",
// "completed" or "failed".

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/server.h"
#include "common/base64.h"
#include "printer/tcp.h"

namespace plovex::agent {
namespace {

constexpr int kMaxAttempts = 3;
constexpr auto kAttemptTimeout = std::chrono::seconds(30);
constexpr int64_t kMaxCopies = 10;
constexpr size_t kMaxPayload = 16u << 20;  // 16 MiB, inclusive

constexpr std::string_view kSubmittedTypes[] = {"pdf", "escpos", "zpl", "tspl", "dpl"};

}  // namespace

Server::QueueResult Server::queueJob(jobs::Job job) {
  auto refuse = [](int code, std::string message) {
    QueueResult r;
    r.code = code;
    r.message = std::move(message);
    return r;
  };
  if (job.id.empty() || job.client_id.empty()) return refuse(400, "id and clientId are required");
  if (!jobStore_) return refuse(503, "job store is unavailable");
  // A known id answers with its current status before anything else is looked at.
  if (auto existing = jobStore_->Get(job.id)) return {existing->status, 200, ""};
  if (job.copies <= 0) job.copies = 1;
  if (job.copies > kMaxCopies) return refuse(400, "copies must be between 1 and 10");
  if (std::find(std::begin(kSubmittedTypes), std::end(kSubmittedTypes), job.content_type) ==
      std::end(kSubmittedTypes)) {
    return refuse(400, "unsupported contentType");
  }
  // Checked without keeping the bytes: processing decodes the payload itself.
  auto size = DecodedBase64Size(job.payload_base64);
  if (!size.ok() || *size == 0) return refuse(400, "payloadBase64 is required");
  if (*size > kMaxPayload) return refuse(413, "payload exceeds 16 MiB");

  // The existence test and the insertion are one step in the store: of two
  // simultaneous submissions of one new id, only one starts processing.
  auto created = jobStore_->Create(job);
  if (!created.created) return {created.record.status, 200, ""};
  if (!created.status.ok()) return refuse(500, "could not persist job");
  jobs::JobStatus status = created.record.status;
  startProcessing(std::move(created.record));
  return {std::move(status), 202, ""};
}

void Server::startProcessing(jobs::JobRecord record) {
  {
    std::lock_guard lock(tasks_->mu);
    ++tasks_->running;
  }
  std::thread([this, tasks = tasks_, record = std::move(record)]() mutable {
    processJob(std::move(record));
    std::lock_guard lock(tasks->mu);
    if (--tasks->running == 0) tasks->idle.notify_all();
  }).detach();
}

int64_t Server::processingRuns() const {
  std::lock_guard lock(tasks_->mu);
  return tasks_->running;
}

void Server::processJob(jobs::JobRecord record) {
  if (record.cancelled) return;
  const std::string id = record.job.id;
  const Context ctx = Context::WithCancel(lifetime_);
  const uint64_t ticket = cancels_.Register(id, ctx);
  struct Cleanup {
    Server* server;
    const Context& ctx;
    const std::string& id;
    uint64_t ticket;
    ~Cleanup() {
      ctx.Cancel();
      server->cancels_.Unregister(id, ticket);
    }
  } cleanup{this, ctx, id, ticket};

  // The bytes are held for this run only; the store keeps the Base64 text.
  auto payload = DecodeBase64(record.job.payload_base64);
  record.job.payload_base64.clear();
  const jobs::Job& job = record.job;

  // The status this run last saw in the store. A write is applied only while the
  // stored status still equals it; otherwise (cancelled, retried) the run ends.
  jobs::JobStatus seen = record.status;
  auto write = [&](std::string_view state, std::string error) {
    record.status.id = id;
    record.status.state = std::string(state);
    record.status.error = std::move(error);
    record.status.updated_at = std::chrono::system_clock::now();
    Status st = jobStore_->Update(record, seen);
    if (jobs::IsStateChanged(st) || st.Is(Code::kNotFound) || st.Is(Code::kInvalidArgument)) {
      return false;
    }
    // Applied (a save error leaves the change in memory and processing goes on).
    seen = record.status;
    return true;
  };

  if (!payload.ok()) {
    // Only a hand-edited jobs file can get here; there is nothing to print.
    if (ctx.Done() || !write(jobs::kStateProcessing, "")) return;
    write(jobs::kStateFailed, "stored payload is not valid base64");
    return;
  }

  Status last;
  const int first = static_cast<int>(std::clamp<int64_t>(record.attempts, 0, kMaxAttempts)) + 1;
  for (int attempt = first; attempt <= kMaxAttempts; ++attempt) {
    if (ctx.Done()) return;  // server going away: the job is taken up at the next start
    record.attempts = attempt;
    if (!write(jobs::kStateProcessing, "")) return;

    const Context attempt_ctx = Context::WithTimeout(ctx, kAttemptTimeout);
    if (job.destination == "tcp") {
      last = Status();
      for (int64_t copy = 0; copy < job.copies && last.ok(); ++copy) {
        last = printer::PrintTCP(attempt_ctx, job.address, *payload);
      }
    } else if (job.destination == "system") {
      last = printers_->Print(attempt_ctx, job.printer_id, job.content_type, *payload,
                              static_cast<int>(job.copies), job.media_size);
    } else {
      last = Status::Error("destination must be system or tcp");
    }
    attempt_ctx.Cancel();

    if (last.ok()) {
      write(jobs::kStateCompleted, "");
      return;
    }
    if (attempt < kMaxAttempts && !ctx.WaitFor(std::chrono::seconds(attempt))) return;
  }

  if (first > kMaxAttempts) {
    // Taken over at start-up after the last attempt had begun: no attempt is left.
    if (ctx.Done() || !write(jobs::kStateProcessing, "")) return;
    last = Status::Error("interrupted during the last attempt");
  }
  // Cancelled while the last attempt ran: the cancellation's own write stands. Ended
  // by the server going away: the job is taken up again at the next start.
  if (ctx.Done()) return;
  write(jobs::kStateFailed, last.message());
}

}  // namespace plovex::agent
