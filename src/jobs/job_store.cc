#include "jobs/job_store.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include "common/base64.h"
#include "common/file_util.h"
#include "common/json.h"
#include "common/log.h"
#include "jobs/job_words.h"
#include "jobs/jobs_file.h"
#include "jobs/spool.h"
#include "jobs/store_writer.h"

namespace plovex::jobs {

namespace {

Status NotExist() { return Status::Error(std::string(kErrNotExist), Code::kNotFound); }

}  // namespace

bool IsStateChanged(const Status& s) { return s.Is(Code::kFailedPrecondition); }

namespace {

// `path` with ".json" replaced by `extension`, or `extension` appended.
std::string Beside(const std::string& path, std::string_view extension) {
  constexpr std::string_view kJson = ".json";
  if (path.size() > kJson.size() && path.ends_with(kJson)) {
    return path.substr(0, path.size() - kJson.size()) + std::string(extension);
  }
  return path + std::string(extension);
}

}  // namespace

std::string JournalPath(const std::string& path) { return Beside(path, ".journal"); }

std::string SpoolPath(const std::string& path) { return Beside(path, ".spool"); }

Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path, uint64_t max_payload_bytes) {
  JobStoreOptions options;
  options.max_payload_bytes = max_payload_bytes;
  return NewJobStore(path, options);
}

Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path,
                                              const JobStoreOptions& options) {
  std::unique_ptr<JobStore> store(new JobStore(path, options));
  if (Status s = store->load(); !s.ok()) return s;
  return store;
}

JobStore::JobStore(std::string path, const JobStoreOptions& options)
    : path_(std::move(path)),
      journal_path_(JournalPath(path_)),
      spool_(SpoolPath(path_)),
      options_(options),
      writer_(path_, journal_path_) {}

JobStore::~JobStore() {
  MutexLock lock(&mu_);
  for (int fd : unsynced_documents_) ::close(fd);
}

Status JobStore::load() {
  // The largest file a store within its bounds writes (at a stop, with every kept
  // document inside as Base64), with room for the records of a busy week.
  const uint64_t max_file_bytes =
      (options_.max_queued_payload_bytes + options_.max_payload_bytes) / 3 * 4 + (1ull << 30);
  Result<RecoveredStore> recovered =
      RecoverStore(path_, journal_path_, spool_, max_file_bytes, options_.max_held_document_bytes);
  if (!recovered.ok()) return recovered.status();
  writer_.TakeOver(recovered->snapshot_header);
  MutexLock lock(&mu_);
  records_ = std::move(recovered->records);
  snapshot_holds_documents_ = !recovered->snapshot_names_spool;
  RecountLocked();
  const RecoveredStore& r = *recovered;
  if (r.journal_whole && r.replayed == 0) {
    // A clean journal without records (the store was folded at its last stop): new
    // records go on after its header.
    writer_.Continue(r.journal_good);
  } else if (r.journal_exists) {
    // Replayed or damaged: the journal's content goes into a snapshot now, so that
    // the next start does not replay it again. A stale one is replaced by the first
    // journal started (or removed by the first snapshot).
    if (r.snapshot_header.empty()) need_snapshot_ = true;
    if (r.replayed > 0 || (r.journal_follows && !r.journal_whole)) {
      need_snapshot_ = true;
      if (Status f = SaveLocked(++changes_); !f.ok()) {
        log::Printf("jobs journal {}: fold at start-up failed: {}", journal_path_, f.message());
      }
    }
  }
  return Status::OK();
}

uint64_t JobStore::HeldTextBytes(const Entry& entry) {
  return entry.held ? (entry.document_bytes + 2) / 3 * 4 : 0;
}

JobStore::Document JobStore::DocumentOf(const Entry& entry) const {
  if (entry.held) return Document{std::string(), entry.document_bytes, entry.held};
  if (entry.spool.empty()) return Document{};
  return Document{spool_.PathOf(entry.spool), entry.document_bytes, nullptr};
}

JobStore::Entry JobStore::MakeEntry(const std::string& id, JobRecord record) {
  Entry entry;
  record.job.payload_base64.clear();
  entry.record = std::move(record);
  entry.text = EncodeRecordText(id, entry.record, entry.spool);
  entry.text_bytes = entry.text->size();
  return entry;
}

FileRecord JobStore::FileRecordOf(const std::string& id, const Entry& entry, bool documents) const {
  FileRecord out;
  out.text = entry.text ? entry.text : EncodeRecordText(id, entry.record, entry.spool);
  out.document = entry.held;
  if (documents && !entry.spool.empty()) {
    out.document_file = spool_.PathOf(entry.spool);
    out.inside_tail = EncodeRecordTail(entry.record, "");
  }
  return out;
}

void JobStore::RefreshLocked(const std::string& id, Entry* entry) {
  std::shared_ptr<const RecordText> text = EncodeRecordText(id, entry->record, entry->spool);
  entry->text_bytes = text->size() + HeldTextBytes(*entry);
  // A finished record of a large store seldom changes again: its text is made again
  // when a save needs it rather than kept (most of the memory a record takes).
  const bool small = text_bytes_ < options_.small_store_bytes;
  if (small || !IsFinishedState(entry->record.status.state)) {
    entry->text = std::move(text);
  } else {
    entry->text.reset();
  }
}

void JobStore::DropDocumentLocked(Entry* entry) {
  if (!entry->held && entry->spool.empty()) return;
  if (!entry->spool.empty()) doomed_.push_back(std::move(entry->spool));
  entry->spool.clear();
  entry->held.reset();
  entry->document_bytes = 0;
  entry->document_change = changes_ + 1;
}

void JobStore::ForgetLocked(const Entry& entry) {
  CountLocked(entry, true);
  if (!entry.spool.empty()) doomed_.push_back(entry.spool);
}

SystemTime JobStore::NowAfter(SystemTime previous) {
  SystemTime now = std::chrono::system_clock::now();
  if (now <= previous) now = previous + std::chrono::nanoseconds(1);
  return now;
}

uint64_t JobStore::ChangedLocked() {
  TrimLocked();
  return ++changes_;
}

namespace {

bool IsActiveState(std::string_view state) {
  return state == kStateQueued || state == kStateProcessing;
}

}  // namespace

void JobStore::CountLocked(const Entry& entry, bool remove) {
  const uint64_t text = entry.text_bytes + 2;
  const uint64_t document = entry.document_bytes;
  const std::string& state = entry.record.status.state;
  const int64_t d = remove ? -1 : 1;
  if (remove) {
    text_bytes_ -= text;
    document_bytes_ -= document;
    if (IsActiveState(state)) queued_document_bytes_ -= document;
  } else {
    text_bytes_ += text;
    document_bytes_ += document;
    if (IsActiveState(state)) queued_document_bytes_ += document;
  }
  MutexLock lock(&stats_mu_);
  stats_.total += d;
  if (state == kStateQueued) {
    stats_.queued += d;
  } else if (state == kStateProcessing) {
    stats_.processing += d;
  } else if (state == kStateCompleted) {
    stats_.completed += d;
  } else if (state == kStateFailed) {
    stats_.failed += d;
  } else if (state == kStateCancelled) {
    stats_.cancelled += d;
  }
  if (!entry.record.seen && NeedsAttention(entry.record)) unseen_failed_ += d;
}

void JobStore::MarkLocked(const std::string& id) { dirty_.insert(id); }

void JobStore::RecountLocked() {
  {
    MutexLock lock(&stats_mu_);
    stats_ = JobStats();
    unseen_failed_ = 0;
  }
  text_bytes_ = 0;
  document_bytes_ = 0;
  queued_document_bytes_ = 0;
  for (const auto& [id, entry] : records_) CountLocked(entry, false);
}

void JobStore::TrimLocked() {
  // Only what finished records keep counts: waiting and printing jobs have the queue's
  // own bound, and a backlog of them (a printer that is off) must not take the jobs
  // kept for a retry, or still in their print queues, with it.
  if (document_bytes_ - queued_document_bytes_ <= options_.max_payload_bytes) return;
  // Oldest first, and a record its print queue still has after every other: such a
  // record is never removed (the job would be unknown while the queue still prints
  // it); only its document goes, when nothing else is left.
  std::vector<std::tuple<bool, SystemTime, std::string>> finished;
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (IsFinishedState(r.status.state) && (entry.held || !entry.spool.empty())) {
      const bool queued = r.printer && !IsPrinterSideEnded(r.printer->state);
      finished.emplace_back(queued, r.status.updated_at, id);
    }
  }
  std::sort(finished.begin(), finished.end());
  TrimReport report;
  for (const auto& [queued, at, id] : finished) {
    if (document_bytes_ - queued_document_bytes_ <= options_.max_payload_bytes) break;
    auto it = records_.find(id);
    if (queued) {
      CountLocked(it->second, true);
      DropDocumentLocked(&it->second);
      RefreshLocked(it->first, &it->second);
      CountLocked(it->second, false);
      ++report.dropped;
    } else {
      ForgetLocked(it->second);
      records_.erase(it);
      ++report.removed;
    }
    MarkLocked(id);
  }
  // Logged once the lock is released (DeliverNotices).
  if (report.removed > 0 || report.dropped > 0) trim_reports_.push_back(report);
}

Status JobStore::SaveOnceLocked() {
  const uint64_t covering = changes_;
  const bool small = text_bytes_ < options_.small_store_bytes;
  const bool documents = stop_fold_;
  const bool snapshot =
      small || documents || need_snapshot_ || fold_wanted_ || !writer_.CanAppend();
  std::set<std::string, std::less<>> dirty;
  dirty.swap(dirty_);
  std::vector<std::string> doomed;
  doomed.swap(doomed_);
  std::vector<int> unsynced;
  unsynced.swap(unsynced_documents_);
  stop_fold_ = false;
  std::vector<FileRecord> file;
  std::vector<StoreWriter::Logged> journal;
  // The held documents this save writes (by id, with the change that set each).
  std::vector<std::pair<std::string, uint64_t>> carried;
  // A stop's snapshot: the ids of the records whose spool file it reads, by index.
  std::map<size_t, std::string> reading;
  if (snapshot) {
    file.reserve(records_.size());
    for (auto& [id, entry] : records_) {
      // A small store is written whole at every change: its records keep their text.
      if (small && !entry.text) entry.text = EncodeRecordText(id, entry.record, entry.spool);
      if (documents && !entry.spool.empty()) reading.emplace(file.size(), id);
      file.push_back(FileRecordOf(id, entry, documents));
      if (entry.held) carried.emplace_back(id, entry.document_change);
    }
  } else {
    json::Value removed = json::Value::array();
    for (const std::string& id : dirty) {
      auto it = records_.find(id);
      if (it == records_.end()) {
        removed.push_back(id);
        continue;
      }
      const Entry& entry = it->second;
      if (entry.held && entry.document_saved == entry.document_change) {
        // Its document is on disk already: the record goes without it.
        FileRecord record;
        record.text = entry.text ? entry.text : EncodeRecordText(id, entry.record, entry.spool);
        journal.push_back({journal::RecordType::kStatus, std::move(record), {}});
        continue;
      }
      journal.push_back({journal::RecordType::kPut, FileRecordOf(id, entry, false), {}});
      if (entry.held) carried.emplace_back(id, entry.document_change);
    }
    if (!removed.empty()) {
      journal.push_back({journal::RecordType::kDelete, {}, json::EncodeBody(removed)});
    }
  }
  mu_.Unlock();
  // The documents the records name are on disk, names included, before any record
  // naming them is: one sync per save serves every document written meanwhile.
  Status status = spool_.Sync(unsynced);
  bool documents_inside = true;  // every document the snapshot was to hold is in it
  if (!status.ok()) {
    // Nothing is written: the changes waiting for this save fail with it.
  } else if (snapshot) {
    std::vector<std::pair<size_t, Status>> left_out;
    status = writer_.WriteSnapshot(file, !small, &left_out);
    // Never a reason to lose the stop's snapshot: such a record keeps its spool file,
    // and its job fails only if that is still unreadable when it is printed.
    for (const auto& [index, why] : left_out) {
      log::Printf("job {}: its document is left out of {}, kept in the spool: {}", reading[index],
                  path_, why.message());
    }
    documents_inside = left_out.empty();
  } else {
    status = writer_.Append(journal);
  }
  // No record on disk names these any more.
  if (status.ok()) {
    for (const std::string& name : doomed) spool_.Remove(name);
  }
  file.clear();
  journal.clear();
  mu_.Lock();
  if (status.ok() && snapshot) {
    snapshot_change_ = covering;
    snapshot_holds_documents_ = documents && documents_inside;
    need_snapshot_ = false;
    fold_wanted_ = false;
  } else if (!status.ok()) {
    need_snapshot_ = true;
    doomed_.insert(doomed_.end(), doomed.begin(), doomed.end());
  } else if (writer_.journal_length() > text_bytes_ + options_.fold_slack_bytes) {
    fold_wanted_ = true;
  }
  if (status.ok()) {
    for (const auto& [id, change] : carried) {
      auto it = records_.find(id);
      if (it != records_.end() && it->second.document_change == change) {
        it->second.document_saved = change;
      }
    }
  }
  attempted_ = covering;
  if (status.ok()) durable_ = covering;
  return status;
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
    Status status = SaveOnceLocked();
    saving_ = false;
    last_save_error_ = std::move(status);
    save_done_.SignalAll();
    wrote = true;
  }
  if (fold_wanted_ && !fold_posted_ && post_save_) {
    // The fold runs on the background saves' thread: this change is already durable
    // and does not wait for it.
    fold_posted_ = true;
    std::function<void(std::function<void()>)> post = post_save_;
    mu_.Unlock();
    post([this] {
      MutexLock lock(&mu_);
      fold_posted_ = false;
      if (fold_wanted_) SaveLocked(++changes_).IgnoreError();
    });
    mu_.Lock();
  }
  return durable_ >= change ? Status::OK() : last_save_error_;
}

Status JobStore::Fold() {
  MutexLock lock(&mu_);
  // Nothing changed since the last snapshot, which holds every document (or since
  // the store was opened from such a snapshot and an empty journal): the files
  // already hold the store.
  if (snapshot_change_ == changes_ && !need_snapshot_ && snapshot_holds_documents_) {
    return Status::OK();
  }
  need_snapshot_ = true;
  stop_fold_ = true;
  return SaveLocked(++changes_);
}

void JobStore::SetChangeObserver(ChangeObserver observer) {
  MutexLock lock(&mu_);
  observer_ = std::move(observer);
}

void JobStore::NoticeLocked(const Entry& entry) {
  if (observer_) notices_.push_back(entry.record);
}

namespace {

// `count` `what`, in the plural unless one: "1 job", "3 jobs".
std::string Counted(uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// A number of bytes as people read it: "32 MiB", "100 bytes".
std::string BytesText(uint64_t bytes) {
  constexpr uint64_t kMiB = 1ull << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return Counted(bytes, "byte", "bytes");
}

}  // namespace

void JobStore::LogTrim(const TrimReport& report) const {
  std::string what;
  if (report.removed > 0) {
    what = "removed " + Counted(report.removed, "finished job", "finished jobs");
  }
  if (report.dropped > 0) {
    if (!what.empty()) what += ", ";
    what += "dropped the documents of " + Counted(report.dropped, "job still in its print queue",
                                                  "jobs still in their print queues");
  }
  log::Printf("job store: kept documents over {}: {}", BytesText(options_.max_payload_bytes), what);
}

void JobStore::DeliverNotices() {
  MutexLock lock(&mu_);
  if (notifying_) return;
  notifying_ = true;
  while ((!notices_.empty() && observer_) || !trim_reports_.empty()) {
    std::deque<JobRecord> batch;
    if (observer_) batch.swap(notices_);
    std::vector<TrimReport> reports;
    reports.swap(trim_reports_);
    ChangeObserver observer = observer_;
    mu_.Unlock();
    for (const TrimReport& report : reports) LogTrim(report);
    for (const JobRecord& record : batch) observer(record);
    mu_.Lock();
  }
  notices_.clear();
  notifying_ = false;
}

namespace {

// Create's answer when nothing is stored: the id alone, and why.
JobStore::CreateResult Refused(const std::string& id, Status status, bool queue_full) {
  JobStore::CreateResult out;
  out.record.job.id = id;
  out.record.status.id = id;
  out.status = std::move(status);
  out.queue_full = queue_full;
  out.created = !queue_full;
  return out;
}

}  // namespace

std::optional<JobStore::CreateResult> JobStore::SettleCreateLocked(const std::string& id,
                                                                   uint64_t document_bytes) {
  auto it = records_.find(id);
  // A record whose first save is still running may yet be rolled back: its outcome
  // decides whether this submission is a duplicate.
  while (it != records_.end() && it->second.creating) {
    save_done_.Wait(&mu_);
    it = records_.find(id);
  }
  if (it != records_.end()) {
    return CreateResult{it->second.record, DocumentOf(it->second), false, Status::OK(),
                        it->second.run};
  }
  int64_t active = 0;
  {
    MutexLock stats_lock(&stats_mu_);
    active = stats_.queued + stats_.processing;
  }
  if (active >= options_.max_queued_jobs ||
      queued_document_bytes_ + document_bytes > options_.max_queued_payload_bytes) {
    return Refused(id, Status::Error(std::string(kErrQueueFull)), true);
  }
  return std::nullopt;
}

JobStore::CreateResult JobStore::Create(Job job) {
  const std::string id = job.id;
  // The document is decoded and written, and the job encoded, before the lock is
  // taken: a submission of 16 MiB holds up no other.
  Result<std::string> bytes = DecodeBase64(job.payload_base64);
  std::string().swap(job.payload_base64);
  if (!bytes.ok()) return Refused(id, bytes.status().Wrap("payloadBase64"), false);
  const uint64_t document_bytes = bytes->size();
  // A small document is held in memory and written inside the job's record; a large
  // one goes to a spool file of its own.
  const bool held = document_bytes <= options_.max_held_document_bytes;
  JobRecord record;
  record.job = std::move(job);
  record.status.id = id;
  record.status.state = std::string(kStateQueued);
  record.status.updated_at = std::chrono::system_clock::now();
  Entry entry = MakeEntry(id, std::move(record));
  entry.document_bytes = document_bytes;
  if (held) {
    entry.held = std::make_shared<const std::string>(std::move(*bytes));
    entry.text_bytes += HeldTextBytes(entry);
  }

  NoticeScope notices(this);
  MutexLock lock(&mu_);
  if (auto answer = SettleCreateLocked(id, document_bytes)) return *answer;
  if (!held) {
    mu_.Unlock();
    int fd = -1;  // synced by the save that writes the record
    Result<std::string> name = spool_.Write(*bytes, &fd);
    std::string().swap(*bytes);
    mu_.Lock();
    if (!name.ok()) return Refused(id, name.status(), false);
    // Someone else may have taken the id, or the queue's room, meanwhile.
    if (auto answer = SettleCreateLocked(id, document_bytes)) {
      ::close(fd);
      spool_.Remove(*name);
      return *answer;
    }
    entry.spool = std::move(*name);
    entry.record.status.updated_at = std::chrono::system_clock::now();
    RefreshLocked(id, &entry);
    unsynced_documents_.push_back(fd);
  }
  entry.run = ++last_run_;
  entry.creating = true;
  entry.document_change = changes_ + 1;
  CreateResult result{entry.record, DocumentOf(entry), true, Status::OK(), entry.run};
  auto it = records_.emplace(id, std::move(entry)).first;
  CountLocked(it->second, false);
  MarkLocked(id);
  result.status = SaveLocked(ChangedLocked());
  it = records_.find(id);
  if (it != records_.end() && it->second.run == result.run) {
    it->second.creating = false;
    // Not on disk: the job is not accepted and leaves no trace, so that the
    // client's next submission of the id is taken afresh.
    if (!result.status.ok()) {
      ForgetLocked(it->second);
      records_.erase(it);
      MarkLocked(id);
    } else {
      NoticeLocked(it->second);
    }
  }
  save_done_.SignalAll();
  return result;
}

Status JobStore::Update(const JobRecord& record, const JobStatus& expected, Durability durability) {
  NoticeScope notices(this);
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
  CountLocked(entry, true);
  entry.record.status = record.status;
  entry.record.status.id = entry.record.job.id;
  entry.record.attempts = record.attempts;
  if (record.printer) entry.record.printer = record.printer;
  entry.record.device = record.device;
  const bool printing = entry.record.printer && !IsPrinterSideEnded(entry.record.printer->state);
  if (entry.record.status.state == kStateCompleted && !printing) {
    // A completed job cannot be retried: its document is no longer needed. A job
    // still in its print queue keeps it: the queue may yet abort it, and then it is
    // retried.
    DropDocumentLocked(&entry);
  }
  RefreshLocked(it->first, &entry);
  CountLocked(entry, false);
  MarkLocked(it->first);
  NoticeLocked(entry);
  const uint64_t change = ChangedLocked();
  if (durability == Durability::kWait) return SaveLocked(change);
  unwaited_ = change;
  // Written by the save running now: it goes on until every unwaited change is on
  // disk.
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
  return it->second.record;
}

std::optional<JobStatus> JobStore::StatusOf(std::string_view id) const {
  MutexLock lock(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second.record.status;
}

Result<std::string> JobStore::ReadDocument(std::string_view id) const {
  Document document;
  {
    MutexLock lock(&mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return NotExist();
    document = DocumentOf(it->second);
  }
  if (document.bytes) return *document.bytes;
  if (document.path.empty()) {
    return Status::Error("job " + std::string(id) + " keeps no document", Code::kNotFound);
  }
  return ReadFile(document.path);
}

std::vector<JobRecord> JobStore::List(std::string_view state, std::string_view client_id,
                                      int64_t limit, const Caller& caller) const {
  std::vector<JobRecord> out;
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (!state.empty() && r.status.state != state) continue;
    if (!client_id.empty() && r.job.client_id != client_id) continue;
    if (!OwnedBy(r.job, caller)) continue;
    out.push_back(r);
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

std::map<std::string, std::set<std::string>, std::less<>> JobStore::TcpAddressesOf(
    const Caller& caller) const {
  std::map<std::string, std::set<std::string>, std::less<>> out;
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : records_) {
    const Job& job = entry.record.job;
    if (job.destination == "tcp" && OwnedBy(job, caller)) out[job.address].insert(job.content_type);
  }
  return out;
}

std::vector<JobRecord> JobStore::ListNewest(std::string_view state, std::string_view client_id,
                                            int64_t limit, const Caller& caller) const {
  std::vector<const Entry*> picked;
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (!state.empty() && r.status.state != state) continue;
    if (!client_id.empty() && r.job.client_id != client_id) continue;
    if (!OwnedBy(r.job, caller)) continue;
    picked.push_back(&entry);
  }
  const size_t count =
      limit > 0 ? std::min(picked.size(), static_cast<size_t>(limit)) : picked.size();
  // Newest first, by the later of the job's and its printer side's last change;
  // among equal times in ascending id order (the map's order).
  auto changed = [](const JobRecord& r) {
    return r.printer ? std::max(r.status.updated_at, r.printer->updated_at) : r.status.updated_at;
  };
  std::partial_sort(picked.begin(), picked.begin() + count, picked.end(),
                    [&](const Entry* a, const Entry* b) {
                      const SystemTime ta = changed(a->record), tb = changed(b->record);
                      if (ta != tb) return ta > tb;
                      return a->record.job.id < b->record.job.id;
                    });
  std::vector<JobRecord> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(picked[i]->record);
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

int64_t JobStore::QueueRoom() const {
  MutexLock lock(&stats_mu_);
  return std::max<int64_t>(0, options_.max_queued_jobs - stats_.queued - stats_.processing);
}

int64_t JobStore::UnseenFailed() const {
  MutexLock lock(&stats_mu_);
  return unseen_failed_;
}

Result<int64_t> JobStore::MarkSeen(const std::vector<std::string>& ids) {
  NoticeScope notices(this);
  MutexLock lock(&mu_);
  int64_t marked = 0;
  for (const std::string& id : ids) {
    auto it = records_.find(id);
    if (it == records_.end()) continue;
    Entry& entry = it->second;
    if (!NeedsAttention(entry.record) || entry.record.seen) continue;
    CountLocked(entry, true);
    entry.record.seen = true;
    RefreshLocked(it->first, &entry);
    CountLocked(entry, false);
    MarkLocked(it->first);
    ++marked;
  }
  if (marked == 0) return marked;
  if (Status s = SaveLocked(ChangedLocked()); !s.ok()) return s;
  return marked;
}

std::vector<JobStore::Recovered> JobStore::ListRecoverable() {
  std::vector<Recovered> out;
  NoticeScope notices(this);
  MutexLock lock(&mu_);
  for (auto& [id, entry] : records_) {
    JobStatus& s = entry.record.status;
    if (s.state != kStateQueued && s.state != kStateProcessing) continue;
    // A record created, retried or recovered in this store's life has its run.
    if (entry.run != 0) continue;
    CountLocked(entry, true);
    s.state = std::string(kStateQueued);
    s.updated_at = NowAfter(s.updated_at);
    entry.run = ++last_run_;
    RefreshLocked(id, &entry);
    CountLocked(entry, false);
    MarkLocked(id);
    NoticeLocked(entry);
    out.push_back(Recovered{entry.record, DocumentOf(entry), entry.run});
  }
  SaveLocked(ChangedLocked()).IgnoreError();
  return out;
}

Status JobStore::Purge(SystemTime cutoff) {
  NoticeScope notices(this);
  MutexLock lock(&mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    const JobStatus& s = it->second.record.status;
    if (IsFinishedState(s.state) && s.updated_at < cutoff) {
      ForgetLocked(it->second);
      MarkLocked(it->first);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  return SaveLocked(ChangedLocked());
}

Result<JobRecord> JobStore::Cancel(std::string_view id, uint64_t* run) {
  NoticeScope notices(this);
  MutexLock lock(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return NotExist();
  Entry& entry = it->second;
  JobRecord& r = entry.record;
  // A completed job is cancelled while its print queue still has it, or once the
  // printing system lost it (only the record changes).
  const bool cancellable =
      r.printer && (!IsPrinterSideEnded(r.printer->state) || IsPrinterSideGone(*r.printer));
  if ((r.status.state == kStateCompleted && !cancellable) || r.status.state == kStateFailed) {
    return Status::Error(std::string(kErrAlreadyFinished));
  }
  CountLocked(entry, true);
  r.cancelled = true;
  r.status.state = std::string(kStateCancelled);
  r.status.updated_at = NowAfter(r.status.updated_at);
  RefreshLocked(it->first, &entry);
  CountLocked(entry, false);
  MarkLocked(it->first);
  NoticeLocked(entry);
  JobRecord copy = entry.record;
  if (run) *run = entry.run;
  if (Status s = SaveLocked(ChangedLocked()); !s.ok()) return s;
  return copy;
}

Result<JobRecord> JobStore::Retry(std::string_view id, uint64_t* run, Document* document) {
  NoticeScope notices(this);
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
  // Its document went to keep the store within its bound: there is nothing to print.
  if (!entry.held && entry.spool.empty()) return Status::Error(std::string(kErrNoDocument));
  Entry before = entry;
  CountLocked(entry, true);
  r.printer.reset();
  r.device.reset();
  r.status.state = std::string(kStateQueued);
  r.status.error.clear();
  r.status.updated_at = NowAfter(r.status.updated_at);
  r.attempts = 0;
  r.cancelled = false;
  r.seen = false;
  entry.run = ++last_run_;
  RefreshLocked(it->first, &entry);
  CountLocked(entry, false);
  MarkLocked(it->first);
  NoticeLocked(entry);
  JobRecord copy = entry.record;
  const uint64_t this_run = entry.run;
  Document this_document = DocumentOf(entry);
  if (Status s = SaveLocked(ChangedLocked()); !s.ok()) {
    // A retry that is not on disk is undone, so that no "queued" job is left
    // without a run; a change made meanwhile (a cancellation) stays.
    it = records_.find(id);
    if (it != records_.end() && it->second.run == this_run &&
        it->second.record.status == copy.status) {
      CountLocked(it->second, true);
      it->second = std::move(before);
      CountLocked(it->second, false);
      MarkLocked(it->first);
      NoticeLocked(it->second);
      ChangedLocked();
    }
    return s;
  }
  if (run) *run = this_run;
  if (document) *document = std::move(this_document);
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
  NoticeScope notices(this);
  MutexLock lock(&mu_);
  bool changed = false;
  for (const PrinterSideChange& change : changes) {
    auto it = records_.find(change.id);
    if (it == records_.end()) continue;
    Entry& entry = it->second;
    auto& side = entry.record.printer;
    // The queue job id names the job whatever queue it was moved to.
    if (!side || side->job_id != change.side.job_id) continue;
    if (*side == change.side) continue;
    CountLocked(entry, true);
    side = change.side;
    if (side->state == kPrinterCompleted && entry.record.status.state == kStateCompleted) {
      DropDocumentLocked(&entry);
    }
    RefreshLocked(it->first, &entry);
    CountLocked(entry, false);
    MarkLocked(it->first);
    NoticeLocked(entry);
    changed = true;
  }
  if (!changed) return Status::OK();
  return SaveLocked(ChangedLocked());
}

}  // namespace plovex::jobs
