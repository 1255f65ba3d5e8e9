#include "jobs/job_store.h"

#include <algorithm>

#include <chrono>
#include <exception>
#include <utility>

#include "common/file_util.h"
#include "common/json.h"

namespace plovex::jobs {

namespace {

using StringPtr = std::shared_ptr<const std::string>;

// The record text as json::EncodeFile writes it one level deep begins with this, and
// the job's text follows it.
constexpr std::string_view kRecordHead = "{\n    \"job\": ";

// `text` with `spaces` blanks added after every line break, so that a value encoded
// at the top level reads as if encoded `spaces / 2` levels deeper. Encoded strings
// never hold a raw line break, so only the encoder's own breaks are touched.
std::string Indent(std::string_view text, size_t spaces) {
  std::string out;
  out.reserve(text.size() + spaces * 16);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(spaces, ' ');
    start = nl + 1;
  }
}

StringPtr Share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// True when the encoder writes `s` unchanged between its quotes (Base64 text).
bool EncodesVerbatim(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

// The job's text as EncodeFile writes it, indented `spaces` deeper, in two parts
// around the payload's text: a Base64 payload (tens of MiB) is encoded as an empty
// text and its own text goes between the parts unchanged, so it is never copied.
// A payload the encoder would change (escapes) is encoded in place: the first part is
// then the whole job and *spliced is false.
std::pair<std::string, std::string> EncodeJob(const Job& job, const std::string& payload,
                                              size_t spaces, bool* spliced) {
  Job copy = job;
  copy.payload_base64.clear();
  *spliced = EncodesVerbatim(payload);
  if (*spliced) {
    std::string text = Indent(json::EncodeFile(ToJson(copy)), spaces);
    // A member starts a line; encoded strings hold no raw line break, so this finds
    // the member and nothing inside a value.
    const std::string member = "\n" + std::string(spaces + 2, ' ') + "\"payloadBase64\": \"\"";
    if (size_t at = text.find(member); at != std::string::npos) {
      const size_t cut = at + member.size() - 1;
      return {text.substr(0, cut), text.substr(cut)};
    }
    *spliced = false;
  }
  copy.payload_base64 = payload;
  return {Indent(json::EncodeFile(ToJson(copy)), spaces), std::string()};
}

const StringPtr& Empty() {
  static const StringPtr* empty = new StringPtr(std::make_shared<const std::string>());
  return *empty;
}

const StringPtr& RecordHead() {
  static const StringPtr* head = new StringPtr(Share(std::string(kRecordHead)));
  return *head;
}

Status NotExist() { return Status::Error(std::string(kErrNotExist), Code::kNotFound); }

// Pieces of one record's file text (see JobStore::Entry).
constexpr size_t kPiecesPerRecord = 6;

// The whole file as a list of texts, from the pieces of each record in order. The
// records' text is not copied.
std::vector<std::string_view> FileText(const std::vector<StringPtr>& pieces) {
  std::vector<std::string_view> out;
  if (pieces.empty()) {
    out.push_back("{}");
    return out;
  }
  out.reserve(pieces.size() / kPiecesPerRecord * (kPiecesPerRecord + 1) + 2);
  out.push_back("{");
  for (size_t i = 0; i < pieces.size(); i += kPiecesPerRecord) {
    out.push_back(i == 0 ? "\n" : ",\n");
    for (size_t j = 0; j < kPiecesPerRecord; j++) out.push_back(*pieces[i + j]);
  }
  out.push_back("\n}");
  return out;
}

// The whole file in one text (see FileText).
std::string Assemble(const std::vector<StringPtr>& pieces) {
  std::string out;
  for (std::string_view part : FileText(pieces)) out.append(part);
  return out;
}

}  // namespace

bool IsStateChanged(const Status& s) { return s.Is(Code::kFailedPrecondition); }

Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path, uint64_t max_payload_bytes) {
  std::unique_ptr<JobStore> store(new JobStore(path, max_payload_bytes));
  if (Status s = store->load(); !s.ok()) return s;
  return store;
}

JobStore::JobStore(std::string path, uint64_t max_payload_bytes)
    : path_(std::move(path)), max_payload_bytes_(max_payload_bytes) {}

JobStore::~JobStore() = default;

Status JobStore::load() {
  Result<std::string> data = ReadFile(path_);
  if (!data.ok()) {
    if (data.status().Is(Code::kNotFound)) return Status::OK();
    return data.status();
  }
  if (data->empty()) return Status::OK();
  Result<json::Value> parsed = json::Parse(*data);
  if (!parsed.ok()) return parsed.status();
  const json::Value& doc = *parsed;
  if (doc.is_null()) return Status::OK();
  if (!doc.is_object()) {
    return Status::Error(std::string("jobs file: expected a JSON object, got ") + doc.type_name());
  }
  std::map<std::string, Entry, std::less<>> records;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    JobRecord record;
    if (Status s = FromJson(it.value(), &record); !s.ok()) {
      return s.Wrap("job " + json::EncodeFile(json::Value(it.key())));
    }
    // The key is the record's id. A record whose job or status names another id, or
    // none (no "job" member), would be processed under an id the store does not know:
    // its run could never record its outcome, and it would print at every start.
    record.job.id = it.key();
    record.status.id = it.key();
    Entry entry = MakeEntry(it.key(), std::move(record));
    records.insert_or_assign(it.key(), std::move(entry));
  }
  MutexLock lock(&mu_);
  records_ = std::move(records);
  RecountLocked();
  return Status::OK();
}

JobStore::Entry JobStore::MakeEntry(const std::string& id, JobRecord record) {
  Entry entry;
  entry.key = Share("  " + json::EncodeFile(json::Value(id)) + ": ");
  entry.head = RecordHead();
  entry.payload = record.job.payload_base64.empty()
                      ? Empty()
                      : std::make_shared<const std::string>(std::move(record.job.payload_base64));
  record.job.payload_base64.clear();
  auto [job_head, job_tail] = EncodeJob(record.job, *entry.payload, 4, &entry.spliced);
  entry.job_head = Share(std::move(job_head));
  entry.job_tail = job_tail.empty() ? Empty() : Share(std::move(job_tail));
  entry.record = std::move(record);
  EncodeStatus(&entry);
  return entry;
}

JobRecord JobStore::WithPayload(const Entry& entry) {
  JobRecord copy = entry.record;
  copy.job.payload_base64 = *entry.payload;
  return copy;
}

void JobStore::AppendPieces(const Entry& entry, std::vector<StringPtr>* pieces) {
  pieces->push_back(entry.key);
  pieces->push_back(entry.head);
  pieces->push_back(entry.job_head);
  pieces->push_back(entry.spliced ? entry.payload : Empty());
  pieces->push_back(entry.job_tail);
  pieces->push_back(entry.tail);
}

void JobStore::EncodeStatus(Entry* entry) {
  json::Value v = json::Value::object();
  v["job"] = nullptr;
  v["status"] = ToJson(entry->record.status);
  v["attempts"] = entry->record.attempts;
  v["cancelled"] = entry->record.cancelled;
  if (entry->record.printer) v["printer"] = ToJson(*entry->record.printer);
  std::string text = Indent(json::EncodeFile(v), 2);
  // text is kRecordHead + "null" + the rest.
  entry->tail = Share(text.substr(kRecordHead.size() + 4));
}

void JobStore::DropPayload(Entry* entry) {
  if (entry->payload->empty()) return;
  const uint64_t run = entry->run;
  const std::string id = entry->record.job.id;
  *entry = MakeEntry(id, std::move(entry->record));
  entry->run = run;
}

SystemTime JobStore::NowAfter(SystemTime previous) {
  SystemTime now = std::chrono::system_clock::now();
  if (now <= previous) now = previous + std::chrono::nanoseconds(1);
  return now;
}

uint64_t JobStore::ChangedLocked() {
  TrimLocked();
  RecountLocked();
  return ++changes_;
}

void JobStore::RecountLocked() {
  JobStats stats;
  for (const auto& [id, entry] : records_) {
    const std::string& state = entry.record.status.state;
    stats.total++;
    if (state == kStateQueued) {
      stats.queued++;
    } else if (state == kStateProcessing) {
      stats.processing++;
    } else if (state == kStateCompleted) {
      stats.completed++;
    } else if (state == kStateFailed) {
      stats.failed++;
    } else if (state == kStateCancelled) {
      stats.cancelled++;
    }
  }
  MutexLock lock(&stats_mu_);
  stats_ = stats;
}

void JobStore::TrimLocked() {
  uint64_t total = 0;
  for (const auto& [id, entry] : records_) total += entry.payload->size();
  if (total <= max_payload_bytes_) return;
  std::vector<std::pair<SystemTime, std::string>> finished;
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (IsFinishedState(r.status.state) && !entry.payload->empty()) {
      finished.emplace_back(r.status.updated_at, id);
    }
  }
  std::sort(finished.begin(), finished.end());
  for (const auto& [at, id] : finished) {
    if (total <= max_payload_bytes_) break;
    auto it = records_.find(id);
    total -= it->second.payload->size();
    records_.erase(it);
  }
}

Status JobStore::SaveLocked(uint64_t change) {
  bool wrote = false;
  while (attempted_ < change || (wrote && attempted_ < unwaited_)) {
    if (saving_) {
      save_done_.Wait(&mu_);
      continue;
    }
    // This thread writes every change made so far, including those of the threads
    // waiting above.
    saving_ = true;
    const uint64_t covering = changes_;
    std::vector<StringPtr> pieces;
    pieces.reserve(records_.size() * kPiecesPerRecord);
    for (const auto& [id, entry] : records_) AppendPieces(entry, &pieces);
    mu_.Unlock();
    Status status = WriteFileAtomic(path_, FileText(pieces));
    pieces.clear();
    mu_.Lock();
    saving_ = false;
    attempted_ = covering;
    if (status.ok()) durable_ = covering;
    last_save_error_ = std::move(status);
    save_done_.SignalAll();
    wrote = true;
  }
  return durable_ >= change ? Status::OK() : last_save_error_;
}

JobStore::CreateResult JobStore::Create(Job job) {
  // Encode the job (its payload can be large) before taking the lock.
  const std::string id = job.id;
  JobRecord record;
  record.job = std::move(job);
  record.status.id = id;
  record.status.state = std::string(kStateQueued);
  Entry entry = MakeEntry(id, std::move(record));

  MutexLock lock(&mu_);
  auto it = records_.find(id);
  // A record whose first save is still running may yet be rolled back: its
  // outcome decides whether this submission is a duplicate.
  while (it != records_.end() && it->second.creating) {
    save_done_.Wait(&mu_);
    it = records_.find(id);
  }
  if (it != records_.end()) {
    return CreateResult{it->second.record, it->second.payload, false, Status::OK(), it->second.run};
  }
  entry.record.status.updated_at = std::chrono::system_clock::now();
  entry.run = ++last_run_;
  entry.creating = true;
  EncodeStatus(&entry);
  CreateResult result{entry.record, entry.payload, true, Status::OK(), entry.run};
  records_.emplace(id, std::move(entry));
  result.status = SaveLocked(ChangedLocked());
  it = records_.find(id);
  if (it != records_.end() && it->second.run == result.run) {
    it->second.creating = false;
    // Not in the file: the job is not accepted and leaves no trace, so that the
    // client's next submission of the id is taken afresh.
    if (!result.status.ok()) {
      records_.erase(it);
      RecountLocked();
    }
  }
  save_done_.SignalAll();
  return result;
}

Status JobStore::Update(const JobRecord& record, const JobStatus& expected, Durability durability) {
  MutexLock lock(&mu_);
  auto it = records_.find(record.job.id);
  if (it == records_.end()) return NotExist();
  Entry& entry = it->second;
  const JobStatus& stored = entry.record.status;
  if (entry.record.cancelled || stored.state != expected.state ||
      stored.updated_at != expected.updated_at) {
    return Status::Error(std::string(kErrStateChanged), Code::kFailedPrecondition);
  }
  if (!IsProcessingTransition(stored.state, record.status.state)) {
    return Status::Error("job cannot move from " + stored.state + " to " + record.status.state,
                         Code::kInvalidArgument);
  }
  entry.record.status = record.status;
  entry.record.status.id = entry.record.job.id;
  entry.record.attempts = record.attempts;
  if (record.printer) entry.record.printer = record.printer;
  const bool printing = entry.record.printer && !IsPrinterSideEnded(entry.record.printer->state);
  if (entry.record.status.state == kStateCompleted && !printing) {
    // A completed job cannot be retried: its document is no longer needed, neither
    // in memory nor on disk. A job still in its print queue keeps it: the queue may
    // yet abort it, and then it is retried.
    DropPayload(&entry);
  }
  EncodeStatus(&entry);
  const uint64_t change = ChangedLocked();
  if (durability == Durability::kWait) return SaveLocked(change);
  unwaited_ = change;
  // Written by the save running now: it goes on until every unwaited change is in
  // the file.
  if (saving_) return Status::OK();
  // kNoWait, or nowhere to post: this thread saves (a posted save that has not
  // started then finds nothing left).
  if (durability == Durability::kNoWait || !post_save_) return SaveLocked(change);
  if (save_posted_) return Status::OK();
  save_posted_ = true;
  std::function<void(std::function<void()>)> post = post_save_;
  mu_.Unlock();
  post([this] {
    MutexLock lock(&mu_);
    save_posted_ = false;
    SaveLocked(unwaited_).IgnoreError();
  });
  mu_.Lock();
  return Status::OK();
}

void JobStore::SetBackgroundSaves(std::function<void(std::function<void()>)> post) {
  MutexLock lock(&mu_);
  post_save_ = std::move(post);
}

std::optional<JobRecord> JobStore::Get(std::string_view id) const {
  MutexLock lock(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return WithPayload(it->second);
}

std::optional<JobStatus> JobStore::StatusOf(std::string_view id) const {
  MutexLock lock(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second.record.status;
}

std::vector<JobRecord> JobStore::List(std::string_view state, std::string_view client_id,
                                      int64_t limit) const {
  std::vector<JobRecord> out;
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (!state.empty() && r.status.state != state) continue;
    if (!client_id.empty() && r.job.client_id != client_id) continue;
    out.push_back(WithPayload(entry));
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

std::string JobStore::LastFailedError() const {
  MutexLock lock(&mu_);
  const JobStatus* pick = nullptr;
  for (const auto& [id, entry] : records_) {
    const JobStatus& s = entry.record.status;
    if (s.state != kStateFailed || s.error.empty()) continue;
    if (pick == nullptr || s.updated_at > pick->updated_at) pick = &s;
  }
  return pick == nullptr ? std::string() : pick->error;
}

JobStats JobStore::Stats() const {
  MutexLock lock(&stats_mu_);
  return stats_;
}

std::vector<JobStore::Recovered> JobStore::ListRecoverable() {
  std::vector<Recovered> out;
  MutexLock lock(&mu_);
  for (auto& [id, entry] : records_) {
    JobStatus& s = entry.record.status;
    if (s.state != kStateQueued && s.state != kStateProcessing) continue;
    // A record created, retried or recovered in this store's life has its run.
    if (entry.run != 0) continue;
    s.state = std::string(kStateQueued);
    s.updated_at = NowAfter(s.updated_at);
    entry.run = ++last_run_;
    EncodeStatus(&entry);
    out.push_back(Recovered{entry.record, entry.payload, entry.run});
  }
  SaveLocked(ChangedLocked()).IgnoreError();
  return out;
}

Status JobStore::Purge(SystemTime cutoff) {
  MutexLock lock(&mu_);
  std::erase_if(records_, [cutoff](const auto& item) {
    const JobStatus& s = item.second.record.status;
    return IsFinishedState(s.state) && s.updated_at < cutoff;
  });
  return SaveLocked(ChangedLocked());
}

Result<JobRecord> JobStore::Cancel(std::string_view id, uint64_t* run) {
  MutexLock lock(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return NotExist();
  Entry& entry = it->second;
  JobRecord& r = entry.record;
  const bool printing = r.printer && !IsPrinterSideEnded(r.printer->state);
  if ((r.status.state == kStateCompleted && !printing) || r.status.state == kStateFailed) {
    return Status::Error(std::string(kErrAlreadyFinished));
  }
  r.cancelled = true;
  r.status.state = std::string(kStateCancelled);
  r.status.updated_at = NowAfter(r.status.updated_at);
  EncodeStatus(&entry);
  JobRecord copy = WithPayload(entry);
  if (run) *run = entry.run;
  if (Status s = SaveLocked(ChangedLocked()); !s.ok()) return s;
  return copy;
}

Result<JobRecord> JobStore::Retry(std::string_view id, uint64_t* run) {
  MutexLock lock(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return NotExist();
  Entry& entry = it->second;
  JobRecord& r = entry.record;
  const bool given_up =
      r.printer && (r.printer->state == kPrinterAborted || r.printer->state == kPrinterCanceled);
  if (r.status.state != kStateFailed && r.status.state != kStateCancelled &&
      !(r.status.state == kStateCompleted && given_up)) {
    return Status::Error(std::string(kErrCannotRetry));
  }
  Entry before = entry;
  r.printer.reset();
  r.status.state = std::string(kStateQueued);
  r.status.error.clear();
  r.status.updated_at = NowAfter(r.status.updated_at);
  r.attempts = 0;
  r.cancelled = false;
  entry.run = ++last_run_;
  EncodeStatus(&entry);
  JobRecord copy = WithPayload(entry);
  const uint64_t this_run = entry.run;
  if (Status s = SaveLocked(ChangedLocked()); !s.ok()) {
    // A retry that is not in the file is undone, so that no "queued" job is left
    // without a run; a change made meanwhile (a cancellation) stays.
    it = records_.find(id);
    if (it != records_.end() && it->second.run == this_run &&
        it->second.record.status == copy.status) {
      it->second = std::move(before);
      ChangedLocked();
    }
    return s;
  }
  if (run) *run = this_run;
  return copy;
}

std::optional<PrinterSide> JobStore::PrinterOf(std::string_view id) const {
  MutexLock lock(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second.record.printer;
}

std::vector<std::string> JobStore::ListUnendedPrinterSides() const {
  std::vector<std::string> out;
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : records_) {
    const auto& side = entry.record.printer;
    if (side && !IsPrinterSideEnded(side->state)) out.push_back(id);
  }
  return out;
}

Status JobStore::SetPrinterSides(const std::vector<PrinterSideChange>& changes) {
  MutexLock lock(&mu_);
  bool changed = false;
  for (const PrinterSideChange& change : changes) {
    auto it = records_.find(change.id);
    if (it == records_.end()) continue;
    Entry& entry = it->second;
    auto& side = entry.record.printer;
    if (!side || side->job_id != change.side.job_id || side->queue != change.side.queue) continue;
    if (*side == change.side) continue;
    side = change.side;
    if (side->state == kPrinterCompleted && entry.record.status.state == kStateCompleted) {
      DropPayload(&entry);
    }
    EncodeStatus(&entry);
    changed = true;
  }
  if (!changed) return Status::OK();
  return SaveLocked(ChangedLocked());
}

std::string EncodeJobsFile(const std::vector<JobRecord>& records) {
  std::map<std::string, const JobRecord*> sorted;
  for (const JobRecord& r : records) sorted[r.job.id] = &r;
  std::vector<StringPtr> pieces;
  for (const auto& [id, r] : sorted) {
    JobStore::AppendPieces(JobStore::MakeEntry(id, *r), &pieces);
  }
  return Assemble(pieces);
}

}  // namespace plovex::jobs
