#include "jobs/job_runner.h"

#include <algorithm>
#include <optional>

#include "common/base64.h"
#include "common/log.h"
#include "common/mapped_file.h"
#include "printer/cups_system.h"
#include "printer/tcp.h"
#include "printer/tcp_status.h"

namespace plovex::jobs {
namespace {

constexpr int kMaxAttempts = 3;
constexpr int64_t kMaxCopies = 10;
constexpr size_t kMaxPayload = 16u << 20;  // 16 MiB, inclusive
constexpr int64_t kMaxWaitForPrinterSeconds = 600;

constexpr char kErrIdInUse[] = "job id is in use";

constexpr std::string_view kSubmittedTypes[] = {"pdf", "escpos", "zpl", "tspl", "dpl"};

constexpr std::string_view kErrDestination = "destination must be system or tcp";
constexpr std::string_view kSides[] = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};

// What a job asks of its printer, against the printer as the listing describes it
// (nullptr, or not described: nothing is known, nothing refused). Only PDF documents
// to a print queue have a size and sides; raw bytes, and any document for a network
// printer, go to the device as they are.
Status CheckPrinterOffers(const Job& job, const printer::Info* printer) {
  const bool pdf = job.content_type == "pdf";
  const bool two_sided = job.sides != "" && job.sides != "one-sided";
  if (two_sided && !pdf) {
    return Status::Error("two-sided printing is for PDF documents", Code::kInvalidArgument);
  }
  // A network printer gets the document's bytes alone: nothing asks it for two sides.
  if (two_sided && job.destination == "tcp") {
    return Status::Error("two-sided printing is for print queues", Code::kInvalidArgument);
  }
  if (printer == nullptr || !printer->described || !pdf) return Status::OK();
  if (!job.media_size.empty() && !printer::MatchMedia(job.media_size, printer->media_names)) {
    return Status::Error("media size " + job.media_size + " is not offered by " + printer->name,
                         Code::kInvalidArgument);
  }
  if (two_sided && !printer->duplex) {
    return Status::Error("two-sided printing is not offered by " + printer->name,
                         Code::kInvalidArgument);
  }
  return Status::OK();
}

JobRunner::Answer Refuse(JobRunner::Outcome outcome, std::string message) {
  JobRunner::Answer answer;
  answer.outcome = outcome;
  answer.message = std::move(message);
  return answer;
}

JobRunner::Answer Accept(JobRunner::Outcome outcome, JobStatus status) {
  JobRunner::Answer answer;
  answer.outcome = outcome;
  answer.status = std::move(status);
  return answer;
}

// A submission of an id the store holds: its status for its owner, and for anyone
// else only that the id is taken.
JobRunner::Answer Known(const Caller& caller, const JobRecord& record) {
  if (!OwnedBy(record.job, caller)) return Refuse(JobRunner::Outcome::kConflict, kErrIdInUse);
  return Accept(JobRunner::Outcome::kKnown, record.status);
}

JobRunner::Answer NotFound() { return Refuse(JobRunner::Outcome::kNotFound, "job not found"); }

}  // namespace

// One processing run of one job. Owned by the steps and timers that continue it; only
// one step runs at a time, so its fields need no lock.
struct JobRunner::Run {
  JobRecord record;                  // processing's own copy; its writes replace the stored status
  JobStatus seen;                    // the stored status this run last wrote or was given
  uint64_t number = 0;               // the store's run number
  Context ctx;                       // cancelled by Cancel (this run only) or the runner's end
  JobStore::Document document;       // where the store keeps the job's bytes
  std::optional<MappedFile> mapped;  // its spool file, opened at the first step
  std::optional<std::string_view> payload;  // the bytes: held, or `mapped`'s
  int next_attempt = 1;
  bool interrupted_last = false;   // taken over after its last attempt had begun
  Status last;                     // the last attempt's error
  std::atomic<uint64_t> timer{0};  // the wait before the next attempt (0: none yet)
  Context::Callback on_cancel;     // ends that wait early

  // Jobs for a network printer whose address is valid: where, and how long the job
  // may wait for the printer (zero: not at all).
  std::optional<printer::TcpDestination> tcp;
  std::string line;  // the printer's line (TcpDestination::Canonical)
  std::chrono::system_clock::duration patience{};
  std::optional<SystemTime> waiting_since;  // the wait in progress began
  int tries = 0;                            // tries in that wait (the back-off's exponent)
  bool in_line = false;
};

// What one try of a network printer came to.
struct JobRunner::TcpTry {
  enum class Kind {
    kSent,         // every copy written
    kUnreachable,  // the printer was not reached; nothing was sent
    kHeld,         // the printer said it cannot print; nothing was sent
    kFailed,       // failed once connected, or on a later copy
  };
  Kind kind = Kind::kSent;
  Status error;
  std::vector<std::string> reasons;  // kUnreachable, kHeld: why
  std::string message;               // kUnreachable, kHeld: in words
  std::optional<DeviceSide> device;  // kSent: what the printer said, if anything
  // kSent: the printer answered before, so it is asked again once the job is recorded.
  std::optional<printer::TcpLanguage> ask_after;
};

JobRunner::JobRunner(JobStore* store, printer::Cached* printers)
    : JobRunner(store, printers, Options()) {}

JobRunner::JobRunner(JobStore* store, printer::Cached* printers, Options options)
    : store_(store),
      printers_(printers),
      options_(options),
      status_book_(options.status_book),
      executor_(options.max_attempts_in_progress) {
  // Processing's writes do not hold up an attempt with a save of their own.
  if (store_) {
    store_->SetBackgroundSaves(
        [this](std::function<void()> save) { executor_.Post(std::move(save)); });
  }
  SchedulePurge();
}

void JobRunner::SchedulePurge() {
  if (!store_ || options_.purge_interval <= std::chrono::steady_clock::duration::zero()) return;
  executor_.PostAfter(options_.purge_interval, [this] {
    // The runner's end runs this timer at once: then it neither purges nor repeats.
    if (lifetime_.Done()) return;
    store_->Purge(std::chrono::system_clock::now() - options_.retention).IgnoreError();
    SchedulePurge();
  });
}

JobRunner::~JobRunner() {
  // Ends every run: waits between attempts end at once (their cancel callbacks
  // expedite the timers), attempts in progress are interrupted, and the executor's
  // destructor then runs what is left, each step seeing its context ended, and the
  // saves already posted. Later writes save on their own thread.
  lifetime_.Cancel();
  if (store_) store_->SetBackgroundSaves(nullptr);
}

JobRunner::Answer JobRunner::Submit(const Caller& caller, Job job) {
  // Before anything else: nothing of an oversized job is stored, logged or shown.
  if (Status st = CheckTextBounds(job); !st.ok()) return Refuse(Outcome::kInvalid, st.message());
  if (job.id.empty() || job.client_id.empty()) {
    return Refuse(Outcome::kInvalid, "id and clientId are required");
  }
  if (!store_) return Refuse(Outcome::kNoStore, "job store is unavailable");
  // A known id answers before anything else is looked at.
  if (auto existing = store_->Get(job.id)) return Known(caller, *existing);
  job.owner = caller.computer_owner ? "" : caller.client_id;
  if (job.copies <= 0) job.copies = 1;
  if (job.copies > kMaxCopies) return Refuse(Outcome::kInvalid, "copies must be between 1 and 10");
  if (job.wait_for_printer_seconds && (*job.wait_for_printer_seconds < 0 ||
                                       *job.wait_for_printer_seconds > kMaxWaitForPrinterSeconds)) {
    return Refuse(Outcome::kInvalid, "waitForPrinterSeconds must be between 0 and 600");
  }
  if (std::find(std::begin(kSubmittedTypes), std::end(kSubmittedTypes), job.content_type) ==
      std::end(kSubmittedTypes)) {
    return Refuse(Outcome::kInvalid, "unsupported contentType");
  }
  // Checked without keeping the bytes: processing decodes the payload itself.
  auto size = DecodedBase64Size(job.payload_base64);
  if (!size.ok() || *size == 0) return Refuse(Outcome::kInvalid, "payloadBase64 is required");
  if (*size > kMaxPayload) return Refuse(Outcome::kTooLarge, "payload exceeds 16 MiB");
  // What can never print is refused now, with the text the job would fail with: a
  // destination of neither road, a printer address that can never be printed to
  // (processing checks the addresses it really dials again), a size or sides the
  // printer the listing knows does not offer. Queue names are not judged: the
  // printing system takes names in any letter case, instances and temporary queues.
  if (job.destination != "system" && job.destination != "tcp") {
    return Refuse(Outcome::kInvalid, std::string(kErrDestination));
  }
  if (!job.sides.empty() &&
      std::find(std::begin(kSides), std::end(kSides), job.sides) == std::end(kSides)) {
    return Refuse(Outcome::kInvalid,
                  "sides must be one-sided, two-sided-long-edge or two-sided-short-edge");
  }
  if (job.destination == "tcp") {
    if (Status st = printer::CheckTcpDestination(job.address, GuardFor(job)); !st.ok()) {
      return Refuse(Outcome::kInvalid, st.message());
    }
    if (Status st = CheckPrinterOffers(job, nullptr); !st.ok()) {
      return Refuse(Outcome::kInvalid, st.message());
    }
  } else {
    // The listing as it is now: submission never waits for the printing system.
    const std::optional<std::vector<printer::Info>> printers = printers_->Peek();
    const printer::Info* known =
        printers ? printer::FindPrinter(*printers, job.printer_id) : nullptr;
    if (Status st = CheckPrinterOffers(job, known); !st.ok()) {
      return Refuse(Outcome::kInvalid, st.message());
    }
  }

  job.title = printer::JobTitle(job.title, "");

  // The existence test, the insertion and its save are one step in the store: of two
  // simultaneous submissions of one new id only one starts processing, and a job
  // whose save failed is not kept.
  // The store writes the document once; the run reads it from there.
  auto created = store_->Create(std::move(job));
  if (created.queue_full) return Refuse(Outcome::kQueueFull, std::string(kErrQueueFull));
  if (!created.created) return Known(caller, created.record);
  if (!created.status.ok()) return Refuse(Outcome::kNotPersisted, "could not persist job");
  JobStatus status = created.record.status;
  Start(std::move(created.record), created.run, std::move(created.document));
  return Accept(Outcome::kAccepted, std::move(status));
}

JobRunner::Answer JobRunner::Cancel(const Caller& caller, std::string_view id) {
  if (!store_) return Refuse(Outcome::kNoStore, "job store is unavailable");
  auto current = store_->Get(id);
  if (!current || !OwnedBy(current->job, caller)) return NotFound();
  // A job handed to a print queue that still has it is cancelled there first.
  const std::optional<PrinterSide>& side = current->printer;
  if (current->status.state == kStateCompleted && side && !IsPrinterSideEnded(side->state)) {
    if (!options_.follower) return Refuse(Outcome::kConflict, std::string(kErrAlreadyFinished));
    if (Status st = options_.follower->CancelInQueue(*side); !st.ok()) {
      return Refuse(Outcome::kConflict, st.message());
    }
  }
  uint64_t run = 0;
  auto record = store_->Cancel(id, &run);
  if (!record.ok()) {
    if (record.status().Is(Code::kNotFound)) return NotFound();
    return Refuse(Outcome::kConflict, record.status().message());
  }
  // Interrupts the attempt or the wait of the run that was cancelled, and no other.
  cancels_.Cancel(record->job.id, run);
  return Accept(Outcome::kAccepted, record->status);
}

JobRunner::Answer JobRunner::Retry(const Caller& caller, std::string_view id) {
  if (!store_) return Refuse(Outcome::kNoStore, "job store is unavailable");
  auto current = store_->Get(id);
  if (!current || !OwnedBy(current->job, caller)) return NotFound();
  uint64_t run = 0;
  JobStore::Document document;
  auto record = store_->Retry(id, &run, &document);
  if (!record.ok()) {
    if (record.status().Is(Code::kNotFound)) return NotFound();
    return Refuse(Outcome::kConflict, record.status().message());
  }
  JobStatus status = record->status;
  Start(std::move(*record), run, std::move(document));
  return Accept(Outcome::kAccepted, std::move(status));
}

void JobRunner::Recover() {
  if (!store_) return;
  store_->Purge(std::chrono::system_clock::now() - options_.retention).IgnoreError();
  std::vector<JobStore::Recovered> list = store_->ListRecoverable();
  // Jobs that were waiting for a printer first, in the order they began to wait: they
  // take up their lines in that order.
  auto waited = [](const JobStore::Recovered& r) {
    const auto& device = r.record.device;
    return device && device->state == kDeviceWaiting ? device->since : SystemTime::max();
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const auto& a, const auto& b) { return waited(a) < waited(b); });
  for (auto& recovered : list) {
    Start(std::move(recovered.record), recovered.run, std::move(recovered.document));
  }
}

void JobRunner::RecoverInBackground() {
  executor_.Post([this] { Recover(); });
}

void JobRunner::Start(JobRecord record, uint64_t run_number, JobStore::Document document) {
  if (record.cancelled) return;
  auto run = std::make_shared<Run>();
  run->document = std::move(document);
  run->number = run_number;
  run->ctx = Context::WithCancel(lifetime_);
  run->seen = record.status;
  const int64_t stored = std::clamp<int64_t>(record.attempts, 0, kMaxAttempts);
  run->next_attempt = static_cast<int>(stored) + 1;
  run->interrupted_last = stored >= kMaxAttempts;
  run->record = std::move(record);
  if (run->record.job.destination == "tcp") {
    if (auto tcp = printer::ParseTcpDestination(run->record.job.address); tcp.ok()) {
      run->line = tcp->Canonical();
      run->tcp = std::move(*tcp);
      const auto& own = run->record.job.wait_for_printer_seconds;
      run->patience =
          own ? std::chrono::seconds(std::clamp<int64_t>(*own, 0, kMaxWaitForPrinterSeconds))
              : options_.wait_for_printer;
    }
  }
  ++runs_;
  cancels_.Register(run->record.job.id, run->number, run->ctx);
  // A cancellation during a wait between attempts ends the wait at once.
  run->on_cancel = run->ctx.OnCancel([this, r = run.get()] {
    if (uint64_t timer = r->timer.load()) executor_.Expedite(timer);
  });
  // A job that was waiting for its printer before a restart goes on waiting, in its
  // place in the printer's line.
  const auto& device = run->record.device;
  if (device && device->state == kDeviceWaiting && run->patience > run->patience.zero()) {
    run->waiting_since = device->since;
    JoinLine(run);
  }
  executor_.Post([this, run] { Step(run); });
}

bool JobRunner::Write(Run& run, std::string_view state, std::string error,
                      JobStore::Durability durability) {
  JobRecord& r = run.record;
  r.status.id = r.job.id;
  r.status.state = std::string(state);
  r.status.error = error.size() > kMaxErrorBytes ? BoundError(error) : std::move(error);
  r.status.updated_at = std::chrono::system_clock::now();
  // Processing does not wait for the file: a save error changes nothing here, and a
  // crash before the save only repeats an attempt at the next start.
  Status st = store_->Update(r, run.seen, durability);
  if (IsStateChanged(st) || st.Is(Code::kNotFound) || st.Is(Code::kInvalidArgument)) {
    return false;  // cancelled, retried or removed meanwhile: this run is over
  }
  run.seen = r.status;
  if (state == kStateFailed) {
    const Job& job = r.job;
    log::Printf("job {} failed on {}: {}", job.id,
                job.destination == "tcp"
                    ? job.address
                    : (job.printer_id.empty() ? "the default printer" : job.printer_id),
                r.status.error);
  }
  return true;
}

void JobRunner::Finish(Run& run) {
  if (run.in_line) {
    lines_.Leave(run.line, run.number);
    run.in_line = false;
  }
  run.on_cancel = Context::Callback();
  run.ctx.Cancel();
  cancels_.Unregister(run.record.job.id, run.number);
  run.payload.reset();
  run.mapped.reset();
  --runs_;
}

void JobRunner::AddOwnPort(uint16_t port) {
  MutexLock lock(&ports_mu_);
  if (std::find(own_ports_.begin(), own_ports_.end(), port) == own_ports_.end()) {
    own_ports_.push_back(port);
  }
}

printer::TcpGuard JobRunner::GuardFor(const Job& job) { return GuardFor(job.from_outside); }

printer::TcpGuard JobRunner::GuardFor(bool from_outside) {
  MutexLock lock(&ports_mu_);
  return printer::TcpGuard{own_ports_, from_outside};
}

printer::TcpStatusReply JobRunner::AskPrinter(const printer::TcpDestination& destination,
                                              printer::TcpLanguage language, bool from_outside) {
  return status_book_.Ask(lifetime_, destination, language, GuardFor(from_outside), true);
}

Status JobRunner::Attempt(const Context& ctx, const Job& job, std::string_view payload,
                          const std::string& document, printer::Handover* handed) {
  if (job.destination == "system") {
    printer::PrintRequest request;
    request.printer_id = job.printer_id;
    request.content_type = job.content_type;
    request.copies = static_cast<int>(job.copies);
    request.media = job.media_size;
    request.sides = job.sides;
    request.title = printer::JobTitle(job.title, job.id);
    request.document = document;
    auto handover = printers_->Submit(ctx, request, payload);
    if (!handover.ok()) return handover.status();
    *handed = std::move(*handover);
    return Status::OK();
  }
  return Status::Error(std::string(kErrDestination));
}

void JobRunner::Step(const std::shared_ptr<Run>& run_ptr) {
  Run& run = *run_ptr;
  // Ended by Cancel or by the runner going away (the job is taken up again at the
  // next start): nothing is written.
  if (run.ctx.Done()) return Finish(run);

  if (!run.payload && run.document.bytes) {
    run.payload = *run.document.bytes;  // held by the store
  } else if (!run.payload) {
    // Read from the store's file as it is sent: the bytes are never copied whole.
    Result<MappedFile> mapped = run.document.path.empty()
                                    ? Result<MappedFile>(Status::Error("no document"))
                                    : MappedFile::Open(run.document.path);
    if (!mapped.ok()) {
      // The store lost the document (a hand-edited or damaged store, an unreadable
      // spool file): there is nothing to print.
      log::Printf("job {}: {}", run.record.job.id, mapped.status().message());
      if (Write(run, kStateProcessing, "")) Write(run, kStateFailed, "stored payload is missing");
      return Finish(run);
    }
    run.mapped = std::move(*mapped);
    run.payload = run.mapped->data();
  }

  if (run.interrupted_last) {
    // Taken over at start-up after its last attempt had begun: no attempt is left.
    if (Write(run, kStateProcessing, "")) {
      Write(run, kStateFailed, "interrupted during the last attempt");
    }
    return Finish(run);
  }

  // A job for a printer that other jobs are waiting for waits behind them.
  if (run.patience > run.patience.zero()) {
    if (!run.in_line && lines_.Waiting(run.line)) {
      run.waiting_since = std::chrono::system_clock::now();
      JoinLine(run_ptr);
    }
    if (run.in_line && ParkIfBehind(run_ptr)) return;
  }

  const int attempt = run.next_attempt++;
  run.record.attempts = attempt;
  // The attempt does not wait for this write's save, which goes to the background; the
  // outcome below is saved by this thread, as soon as the attempt ends.
  if (!Write(run, kStateProcessing, "", JobStore::Durability::kBackground)) {
    return Finish(run);
  }

  const Context attempt_ctx = Context::WithTimeout(run.ctx, options_.attempt_timeout);
  printer::Handover handed;
  std::optional<printer::TcpLanguage> ask_after;
  if (run.record.job.destination == "tcp") {
    const bool patient = run.patience > run.patience.zero();
    TcpTry tried = TryPrinter(attempt_ctx, run, *run.payload, patient);
    attempt_ctx.Cancel();
    if (patient && !run.ctx.Done() &&
        (tried.kind == TcpTry::Kind::kUnreachable || tried.kind == TcpTry::Kind::kHeld)) {
      return WaitForPrinter(run_ptr, attempt, tried);
    }
    // The printer was reached: a wait is over.
    run.waiting_since.reset();
    run.tries = 0;
    run.record.device = tried.device;
    run.last = tried.error;
    ask_after = tried.ask_after;
  } else {
    run.last = Attempt(attempt_ctx, run.record.job, *run.payload, run.document.path, &handed);
    attempt_ctx.Cancel();
  }

  if (run.last.ok()) {
    // The print queue has the job now: when the scheduler tells its state, that
    // state is followed from here; when it does not, nothing of it is shown.
    if (handed.job_id > 0 && options_.follower) {
      if (auto first = options_.follower->Read(handed.job_id); first.ok()) {
        PrinterSide side;
        side.queue = handed.queue;
        side.job_id = handed.job_id;
        side.state = first->state;
        side.reasons = BoundReasons(std::move(first->reasons));
        side.message = std::move(first->message);
        side.updated_at = side.since = std::chrono::system_clock::now();
        run.record.printer = std::move(side);
      }
    }
    const bool written = Write(run, kStateCompleted, "");
    if (written && run.record.printer && options_.follower) {
      options_.follower->Follow(run.record.job.id);
    }
    if (written && ask_after) AskAfterSending(run, *ask_after);
    return Finish(run);
  }
  if (attempt >= kMaxAttempts) {
    // Cancelled while the last attempt ran: the cancellation's own write stands
    // (the store refuses this one). Ended by the runner going away: taken up again
    // at the next start.
    if (!run.ctx.Done()) Write(run, kStateFailed, run.last.message());
    return Finish(run);
  }
  StepAfter(run_ptr, options_.backoff_unit * attempt);
}

void JobRunner::StepAfter(const std::shared_ptr<Run>& run,
                          std::chrono::steady_clock::duration delay) {
  // The wait is a timer, not a sleeping thread.
  run->timer = executor_.PostAfter(delay, [this, run] { Step(run); });
  // A cancellation that came before the timer was known to the callback.
  if (run->ctx.Done()) executor_.Expedite(run->timer);
}

JobRunner::TcpTry JobRunner::TryPrinter(const Context& ctx, const Run& run,
                                        std::string_view payload, bool may_hold) {
  using printer::TcpStatusReply;
  TcpTry tried;
  const Job& job = run.record.job;
  const printer::TcpGuard guard = GuardFor(job);
  std::optional<printer::TcpLanguage> language;
  if (options_.ask_printers && run.tcp) language = printer::StatusLanguageFor(job.content_type);
  // Asked on a connection of its own; a printer that does not answer is printed to
  // as before.
  auto ask = [&]() -> std::optional<printer::TcpPrinterStatus> {
    TcpStatusReply reply = status_book_.Ask(ctx, *run.tcp, *language, guard);
    if (reply.outcome != TcpStatusReply::Outcome::kAnswered) return std::nullopt;
    return reply.status;
  };
  std::optional<printer::TcpPrinterStatus> before;
  if (language) before = ask();
  if (before && !before->CanPrint() && may_hold) {
    tried.kind = TcpTry::Kind::kHeld;
    tried.reasons = before->reasons;
    tried.message = printer::StatusMessage(*language, run.tcp->Place(), before->reasons);
    tried.error = Status::Error(tried.message);
    return tried;
  }
  for (int64_t copy = 0; copy < job.copies; ++copy) {
    Status st = printer::PrintTCP(ctx, job.address, payload, {}, guard);
    if (st.ok()) continue;
    // Only a printer not reached before anything was sent is waited for: once a copy
    // went out, trying again repeats it, as any failed attempt does.
    if (copy == 0 && st.Is(Code::kUnavailable) && run.tcp) {
      tried.kind = TcpTry::Kind::kUnreachable;
      tried.reasons = {std::string(printer::kReasonUnreachable)};
      tried.message = "Waiting for the printer at " + run.tcp->Place();
    } else {
      tried.kind = TcpTry::Kind::kFailed;
    }
    tried.error = std::move(st);
    return tried;
  }
  if (before) {
    tried.device = DeviceSaying(run, *before);
    tried.ask_after = language;
  }
  return tried;
}

std::optional<DeviceSide> JobRunner::DeviceSaying(const Run& run,
                                                  const printer::TcpPrinterStatus& said) {
  if (said.reasons.empty()) return std::nullopt;
  DeviceSide device;
  device.state = std::string(said.CanPrint() ? kDeviceWarning : kDeviceError);
  device.reasons = said.reasons;
  device.message = printer::StatusMessage(said.language, run.tcp->Place(), said.reasons);
  device.since = std::chrono::system_clock::now();
  return device;
}

void JobRunner::AskAfterSending(Run& run, printer::TcpLanguage language) {
  printer::TcpStatusReply reply =
      status_book_.Ask(run.ctx, *run.tcp, language, GuardFor(run.record.job));
  if (reply.outcome != printer::TcpStatusReply::Outcome::kAnswered) return;
  std::optional<DeviceSide> device = DeviceSaying(run, reply.status);
  const auto& shown = run.record.device;
  if (device.has_value() == shown.has_value() &&
      (!device || (device->state == shown->state && device->reasons == shown->reasons))) {
    return;  // nothing new
  }
  run.record.device = std::move(device);
  Write(run, kStateCompleted, "");
}

void JobRunner::WaitForPrinter(const std::shared_ptr<Run>& run_ptr, int attempt,
                               const TcpTry& tried) {
  Run& run = *run_ptr;
  // Waiting uses no attempt.
  run.next_attempt = attempt;
  run.record.attempts = attempt - 1;
  const SystemTime now = std::chrono::system_clock::now();
  if (!run.waiting_since) {
    run.waiting_since = now;
    log::Printf("job {} waits for the printer at {}: {}", run.record.job.id, run.tcp->Place(),
                tried.error.message());
  }
  const SystemTime deadline = *run.waiting_since + run.patience;
  if (now >= deadline) {
    run.record.device.reset();
    Write(run, kStateFailed, tried.error.message());
    return Finish(run);
  }
  const auto backoff =
      std::min(options_.printer_backoff_unit * (int64_t{1} << std::min(run.tries, 20)),
               options_.printer_backoff_max);
  ++run.tries;
  const SystemTime next = std::min(
      now + std::chrono::duration_cast<std::chrono::system_clock::duration>(backoff), deadline);
  JoinLine(run_ptr);
  DeviceSide device;
  device.state = std::string(kDeviceWaiting);
  device.reasons = tried.reasons;
  device.message = tried.message;
  if (tried.kind == TcpTry::Kind::kUnreachable) device.error = tried.error.message();
  device.since = *run.waiting_since;
  device.next_try_at = next;
  run.record.device = device;
  if (!Write(run, kStateProcessing, "")) return Finish(run);
  // Behind another job (which tried at the same time): that one tries for both.
  if (ParkIfBehind(run_ptr)) return;
  lines_.Note(run.line,
              PrinterLines::Notes{tried.reasons, tried.message, tried.error.message(), next});
  StepAfter(run_ptr, std::chrono::duration_cast<std::chrono::steady_clock::duration>(next - now));
}

void JobRunner::JoinLine(const std::shared_ptr<Run>& run_ptr) {
  Run& run = *run_ptr;
  if (run.in_line) return;
  // The run stays alive while it is in the line: it leaves it in Finish.
  lines_.Join(run.line, run.number, run.waiting_since.value_or(std::chrono::system_clock::now()),
              [this, r = run_ptr.get()] {
                if (uint64_t timer = r->timer.load()) executor_.Expedite(timer);
              });
  run.in_line = true;
}

bool JobRunner::ParkIfBehind(const std::shared_ptr<Run>& run_ptr) {
  Run& run = *run_ptr;
  const SystemTime now = std::chrono::system_clock::now();
  if (!run.waiting_since) run.waiting_since = now;
  const SystemTime deadline = *run.waiting_since + run.patience;
  std::optional<PrinterLines::Notes> notes = lines_.NotesOf(run.line);
  if (now >= deadline) {
    // Its patience spent behind the others: it fails with what kept them waiting.
    if (!lines_.Behind(run.line, run.number)) return false;  // at the head: it tries
    run.record.device.reset();
    // "processing" first: taken up again at a start, the job is "queued".
    if (Write(run, kStateProcessing, "")) {
      Write(run, kStateFailed,
            notes && !notes->error.empty()
                ? notes->error
                : "gave up waiting for the printer at " + run.tcp->Place());
    }
    Finish(run);
    return true;
  }
  // Shown as waiting (once, when it starts to wait behind them).
  const bool shown = run.record.device && run.record.device->state == kDeviceWaiting &&
                     run.record.device->next_try_at == SystemTime() &&
                     run.record.status.state == kStateProcessing;
  if (!shown && lines_.Behind(run.line, run.number)) {
    DeviceSide device;
    device.state = std::string(kDeviceWaiting);
    if (notes && !notes->message.empty()) {
      device.reasons = notes->reasons;
    } else if (run.record.device && run.record.device->state == kDeviceWaiting) {
      // Taken up again after a restart, before the first job of the line has told
      // anything: why it waited then.
      device.reasons = run.record.device->reasons;
    }
    device.message = "Waiting for the printer at " + run.tcp->Place();
    device.since = *run.waiting_since;
    run.record.device = std::move(device);
    if (!Write(run, kStateProcessing, "")) {
      Finish(run);
      return true;
    }
  }
  return lines_.ParkBehind(run.line, run.number, [&] {
    StepAfter(run_ptr,
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now));
  });
}

}  // namespace plovex::jobs
