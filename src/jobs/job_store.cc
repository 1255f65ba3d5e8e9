#include "jobs/job_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "common/file_util.h"
#include "common/json.h"
#include "common/log.h"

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

constexpr std::string_view kJournalMagic = "plovex-jobs-journal 1";

// CRC-32 (IEEE) of `data`, continuing from `crc`.
uint32_t Crc32(std::string_view data, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The journal's header line for a snapshot of this crc and size.
std::string JournalHeader(uint32_t crc, uint64_t size) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %08x %llu\n", kJournalMagic.data(), crc,
                static_cast<unsigned long long>(size));
  return buf;
}

}  // namespace

bool IsStateChanged(const Status& s) { return s.Is(Code::kFailedPrecondition); }

std::string JournalPath(const std::string& path) {
  constexpr std::string_view kJson = ".json";
  if (path.size() > kJson.size() && path.ends_with(kJson)) {
    return path.substr(0, path.size() - kJson.size()) + ".journal";
  }
  return path + ".journal";
}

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
    : path_(std::move(path)), journal_path_(JournalPath(path_)), options_(options) {}

JobStore::~JobStore() { CloseJournal(); }

void JobStore::CloseJournal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
  journal_bytes_ = 0;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string starting at text[at] (a quote): the index after its
// closing quote, or npos.
size_t StringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); i++) {
    if (text[i] == '\\') {
      i++;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON value starting at text[at] (found by its brackets and strings
// alone; the value's own parse checks the rest), or npos.
size_t ValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return StringEnd(text, at);
  if (text[at] != '{' && text[at] != '[') {
    size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && !IsBlank(text[i])) i++;
    return i;
  }
  int depth = 0;
  for (size_t i = at; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i);
      if (i == std::string_view::npos) return i;
      i--;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

Status Malformed(size_t at) {
  return Status::Error("jobs file: malformed JSON at byte " + std::to_string(at),
                       Code::kInvalidArgument);
}

Status ReadRecord(std::string_view text, const std::string& id, JobRecord* record) {
  if (Status s = DecodeRecord(text, record); !s.ok()) {
    return s.Wrap("job " + json::EncodeFile(json::Value(id)));
  }
  // The key is the record's id. A record whose job or status names another id, or
  // none (no "job" member), would be processed under an id the store does not know:
  // its run could never record its outcome, and it would print at every start.
  record->job.id = id;
  record->status.id = id;
  return Status::OK();
}

// Reads the jobs file text `data`, handing each record to `make(id, record)` in file
// order. The top-level object is split into its members first and each member read
// on its own as events (DecodeRecord): neither a document of 100,000 members (its
// object would be searched at every insertion) nor one per record is built.
template <typename MakeFn>
Status ParseJobsText(std::string_view data, MakeFn make) {
  size_t i = 0;
  while (i < data.size() && IsBlank(data[i])) i++;
  if (i == data.size()) return Status::OK();
  if (data[i] != '{') {
    // Not an object: the parser's own error, or null (an empty store).
    Result<json::Value> parsed = json::Parse(data);
    if (!parsed.ok()) return parsed.status();
    if (parsed->is_null()) return Status::OK();
    return Status::Error(std::string("jobs file: expected a JSON object, got ") +
                         parsed->type_name());
  }
  auto skip = [&] {
    while (i < data.size() && IsBlank(data[i])) i++;
  };
  i++;
  skip();
  if (i < data.size() && data[i] == '}') {
    i++;
  } else {
    while (true) {
      if (i >= data.size() || data[i] != '"') return Malformed(i);
      const size_t key_end = StringEnd(data, i);
      if (key_end == std::string_view::npos) return Malformed(i);
      Result<json::Value> key = json::Parse(data.substr(i, key_end - i));
      if (!key.ok()) return key.status();
      i = key_end;
      skip();
      if (i >= data.size() || data[i] != ':') return Malformed(i);
      i++;
      skip();
      const size_t value_end = ValueEnd(data, i);
      if (value_end == std::string_view::npos) return Malformed(i);
      const std::string id = key->get<std::string>();
      JobRecord record;
      if (Status s = ReadRecord(data.substr(i, value_end - i), id, &record); !s.ok()) return s;
      make(id, std::move(record));
      i = value_end;
      skip();
      if (i < data.size() && data[i] == ',') {
        i++;
        skip();
        continue;
      }
      if (i < data.size() && data[i] == '}') {
        i++;
        break;
      }
      return Malformed(i);
    }
  }
  skip();
  if (i != data.size()) return Malformed(i);
  return Status::OK();
}

}  // namespace

JobStore::Replay JobStore::ReplayJournal(std::string_view text, std::string_view expected,
                                         std::map<std::string, Entry, std::less<>>* records) {
  Replay out;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return out;
  std::string_view header = text.substr(0, nl + 1);
  if (header != expected) return out;
  out.follows = true;
  size_t at = nl + 1;
  out.valid_end = at;
  while (at < text.size()) {
    // "<op> <length> <crc>\n<body>\n"
    nl = text.find('\n', at);
    if (nl == std::string_view::npos || nl - at > 64) return out;
    std::string line(text.substr(at, nl - at));
    char op = 0;
    unsigned long long length = 0;
    unsigned int crc = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%c %llu %8x%n", &op, &length, &crc, &used) != 3 ||
        used != static_cast<int>(line.size())) {
      return out;
    }
    const size_t start = nl + 1;
    if (length > text.size() - start || text.size() - start - length < 1 ||
        text[start + length] != '\n') {
      return out;
    }
    std::string_view rec = text.substr(start, length);
    if (Crc32(rec) != crc) return out;
    if (op == 'D') {
      Result<json::Value> ids = json::Parse(rec);
      if (!ids.ok() || !ids->is_array()) return out;
      for (const json::Value& id : *ids) {
        if (id.is_string()) records->erase(id.get<std::string>());
      }
    } else if (op == 'P' || op == 'S') {
      std::vector<std::pair<std::string, JobRecord>> got;
      Status s = ParseJobsText(
          rec, [&got](const std::string& id, JobRecord r) { got.emplace_back(id, std::move(r)); });
      if (!s.ok()) return out;
      for (auto& [id, record] : got) {
        auto old = records->find(id);
        if (op == 'S' && record.job.payload_base64.empty() && old != records->end() &&
            record.status.state != kStateCompleted) {
          record.job.payload_base64 = *old->second.payload;
        }
        (*records)[id] = MakeEntry(id, std::move(record));
      }
    } else {
      return out;
    }
    at = start + length + 1;
    out.valid_end = at;
    out.applied++;
  }
  out.whole = true;
  return out;
}

Status JobStore::load() {
  Result<std::string> data = ReadFile(path_);
  bool exists = true;
  if (!data.ok()) {
    if (!data.status().Is(Code::kNotFound)) return data.status();
    exists = false;
    data = std::string();
  }
  std::map<std::string, Entry, std::less<>> records;
  Status s = ParseJobsText(*data, [&records](const std::string& id, JobRecord record) {
    Entry entry = MakeEntry(id, std::move(record));
    records.insert_or_assign(id, std::move(entry));
  });
  if (!s.ok()) return s;

  if (exists) base_header_ = JournalHeader(Crc32(*data), data->size());
  Replay replay;
  bool journal_exists = false;
  if (Result<std::string> journal = ReadFile(journal_path_); journal.ok()) {
    journal_exists = true;
    if (exists) replay = ReplayJournal(*journal, base_header_, &records);
    if (!replay.follows) {
      log::Printf("jobs journal {} does not follow {}: ignored", journal_path_, path_);
    } else if (!replay.whole) {
      log::Printf("jobs journal {}: dropped a damaged record at byte {} ({} bytes)", journal_path_,
                  replay.valid_end, journal->size() - replay.valid_end);
    }
  } else if (!journal.status().Is(Code::kNotFound)) {
    return journal.status().Wrap("jobs journal");
  }
  std::string().swap(*data);

  MutexLock lock(&mu_);
  records_ = std::move(records);
  RecountLocked();
  if (replay.follows && replay.whole && replay.applied == 0) {
    // A clean journal without records (the store was folded at its last stop): new
    // records go on after its header.
    journal_fd_ = ::open(journal_path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (journal_fd_ >= 0 && ::lseek(journal_fd_, 0, SEEK_END) >= 0) {
      journal_bytes_ = replay.valid_end;
    } else {
      CloseJournal();
    }
  } else if (journal_exists) {
    // Replayed or damaged: the journal's content goes into a snapshot now, so that
    // the next start does not replay it again. A stale one is replaced by the first
    // journal started (or removed by the first snapshot).
    if (!exists) need_snapshot_ = true;
    if (replay.applied > 0 || (replay.follows && !replay.whole)) {
      need_snapshot_ = true;
      if (Status f = SaveLocked(++changes_); !f.ok()) {
        log::Printf("jobs journal {}: fold at start-up failed: {}", journal_path_, f.message());
      }
    }
  }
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
  if (entry->record.seen) v["seen"] = true;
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
  return ++changes_;
}

namespace {

bool IsActiveState(std::string_view state) {
  return state == kStateQueued || state == kStateProcessing;
}

}  // namespace

void JobStore::CountLocked(const Entry& entry, bool remove) {
  const uint64_t text = entry.key->size() + entry.head->size() + entry.job_head->size() +
                        (entry.spliced ? entry.payload->size() : 0) + entry.job_tail->size() +
                        entry.tail->size() + 2;
  const uint64_t payload = entry.payload->size();
  const std::string& state = entry.record.status.state;
  const int64_t d = remove ? -1 : 1;
  if (remove) {
    text_bytes_ -= text;
    payload_bytes_ -= payload;
    if (IsActiveState(state)) queued_payload_bytes_ -= payload;
  } else {
    text_bytes_ += text;
    payload_bytes_ += payload;
    if (IsActiveState(state)) queued_payload_bytes_ += payload;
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
    if (!entry.record.seen) unseen_failed_ += d;
  } else if (state == kStateCancelled) {
    stats_.cancelled += d;
  }
}

void JobStore::MarkLocked(const std::string& id, bool payload) {
  auto [it, inserted] = dirty_.try_emplace(id, payload);
  if (!inserted && payload) it->second = true;
}

void JobStore::RecountLocked() {
  {
    MutexLock lock(&stats_mu_);
    stats_ = JobStats();
    unseen_failed_ = 0;
  }
  text_bytes_ = 0;
  payload_bytes_ = 0;
  queued_payload_bytes_ = 0;
  for (const auto& [id, entry] : records_) CountLocked(entry, false);
}

void JobStore::TrimLocked() {
  if (payload_bytes_ <= options_.max_payload_bytes) return;
  std::vector<std::pair<SystemTime, std::string>> finished;
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (IsFinishedState(r.status.state) && !entry.payload->empty()) {
      finished.emplace_back(r.status.updated_at, id);
    }
  }
  std::sort(finished.begin(), finished.end());
  for (const auto& [at, id] : finished) {
    if (payload_bytes_ <= options_.max_payload_bytes) break;
    auto it = records_.find(id);
    CountLocked(it->second, true);
    records_.erase(it);
    MarkLocked(id, false);
  }
}

Status JobStore::WriteSnapshot(const std::vector<StringPtr>& pieces, bool with_journal) {
  base_header_.clear();
  const std::vector<std::string_view> text = FileText(pieces);
  if (Status s = WriteFileAtomic(path_, text); !s.ok()) return s;
  // From here the snapshot holds every change: a journal left beside it no longer
  // follows it (its header names the previous snapshot) and is never replayed.
  CloseJournal();
  if (!with_journal) {
    ::unlink(journal_path_.c_str());
    return Status::OK();
  }
  uint32_t crc = 0;
  uint64_t size = 0;
  for (std::string_view part : text) {
    crc = Crc32(part, crc);
    size += part.size();
  }
  if (Status s = StartJournal(JournalHeader(crc, size)); !s.ok()) {
    // The snapshot is saved; without a journal the next save writes a snapshot again.
    log::Printf("jobs journal: {}", s.message());
  }
  return Status::OK();
}

Status JobStore::StartJournal(const std::string& header) {
  CloseJournal();
  int fd =
      ::open(journal_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  Status s = fd < 0 ? ErrnoStatus("open", journal_path_, errno) : Status::OK();
  if (s.ok() && ::fchmod(fd, 0600) != 0) s = ErrnoStatus("chmod", journal_path_, errno);
  if (s.ok()) s = WriteAll(fd, header, journal_path_);
  if (s.ok() && ::fdatasync(fd) != 0) s = ErrnoStatus("sync", journal_path_, errno);
  if (!s.ok()) {
    if (fd >= 0) ::close(fd);
    return s;
  }
  journal_fd_ = fd;
  journal_bytes_ = header.size();
  return Status::OK();
}

Status JobStore::AppendJournal(const std::vector<std::vector<StringPtr>>& records,
                               const std::string& ops) {
  constexpr size_t kGather = 64 * 1024;
  std::string buffer;
  uint64_t written = 0;
  Status s;
  auto put = [&](std::string_view part) {
    if (!s.ok()) return;
    written += part.size();
    if (buffer.size() + part.size() <= kGather) {
      buffer.append(part);
      return;
    }
    s = WriteAll(journal_fd_, buffer, journal_path_);
    buffer.clear();
    if (!s.ok()) return;
    if (part.size() <= kGather) {
      buffer.append(part);
    } else {
      s = WriteAll(journal_fd_, part, journal_path_);
    }
  };
  for (size_t i = 0; i < records.size(); i++) {
    uint32_t crc = 0;
    uint64_t length = 0;
    for (const StringPtr& piece : records[i]) {
      crc = Crc32(*piece, crc);
      length += piece->size();
    }
    char line[64];
    std::snprintf(line, sizeof line, "%c %llu %08x\n", ops[i],
                  static_cast<unsigned long long>(length), crc);
    put(line);
    for (const StringPtr& piece : records[i]) put(*piece);
    put("\n");
  }
  if (s.ok() && !buffer.empty()) s = WriteAll(journal_fd_, buffer, journal_path_);
  if (s.ok() && ::fdatasync(journal_fd_) != 0) s = ErrnoStatus("sync", journal_path_, errno);
  if (!s.ok()) {
    // Part of the records may be in the file: the journal is given up, and the next
    // save writes a snapshot (which makes this journal stale).
    CloseJournal();
    return s;
  }
  journal_bytes_ += written;
  return Status::OK();
}

Status JobStore::SaveOnceLocked() {
  const uint64_t covering = changes_;
  const bool small = text_bytes_ < options_.small_store_bytes;
  const bool snapshot =
      small || need_snapshot_ || fold_wanted_ || (journal_fd_ < 0 && base_header_.empty());
  std::map<std::string, bool, std::less<>> dirty;
  dirty.swap(dirty_);
  std::vector<StringPtr> pieces;
  std::vector<std::vector<StringPtr>> journal;
  std::string ops;
  if (snapshot) {
    pieces.reserve(records_.size() * kPiecesPerRecord);
    for (const auto& [id, entry] : records_) AppendPieces(entry, &pieces);
  } else {
    json::Value removed = json::Value::array();
    for (const auto& [id, payload] : dirty) {
      auto it = records_.find(id);
      if (it == records_.end()) {
        removed.push_back(id);
        continue;
      }
      std::vector<StringPtr> record;
      record.push_back(Share("{\n"));
      AppendPieces(it->second, &record);
      if (!payload) record[4] = Empty();
      record.push_back(Share("\n}"));
      journal.push_back(std::move(record));
      ops.push_back(payload ? 'P' : 'S');
    }
    if (!removed.empty()) {
      journal.push_back({Share(json::EncodeBody(removed))});
      ops.push_back('D');
    }
  }
  mu_.Unlock();
  Status status;
  if (snapshot) {
    status = WriteSnapshot(pieces, !small);
  } else {
    // "jobs.json" is still the file read at opening: the journal starts beside it.
    if (journal_fd_ < 0) status = StartJournal(base_header_);
    if (status.ok()) status = AppendJournal(journal, ops);
  }
  pieces.clear();
  journal.clear();
  mu_.Lock();
  if (status.ok() && snapshot) {
    snapshot_change_ = covering;
    need_snapshot_ = false;
    fold_wanted_ = false;
  } else if (!status.ok()) {
    need_snapshot_ = true;
  } else if (journal_bytes_ > text_bytes_ + options_.fold_slack_bytes) {
    fold_wanted_ = true;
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
  // Nothing changed since the last snapshot (or since the store was opened from a
  // snapshot and an empty journal): the files already hold the store.
  if (snapshot_change_ == changes_ && !need_snapshot_) return Status::OK();
  need_snapshot_ = true;
  return SaveLocked(++changes_);
}

void JobStore::SetChangeObserver(ChangeObserver observer) {
  MutexLock lock(&mu_);
  observer_ = std::move(observer);
}

void JobStore::NoticeLocked(const Entry& entry) {
  if (observer_) notices_.push_back(entry.record);
}

void JobStore::DeliverNotices() {
  MutexLock lock(&mu_);
  if (notifying_) return;
  notifying_ = true;
  while (!notices_.empty() && observer_) {
    std::deque<JobRecord> batch;
    batch.swap(notices_);
    ChangeObserver observer = observer_;
    mu_.Unlock();
    for (const JobRecord& record : batch) observer(record);
    mu_.Lock();
  }
  notices_.clear();
  notifying_ = false;
}

JobStore::CreateResult JobStore::Create(Job job) {
  // Encode the job (its payload can be large) before taking the lock.
  const std::string id = job.id;
  JobRecord record;
  record.job = std::move(job);
  record.status.id = id;
  record.status.state = std::string(kStateQueued);
  Entry entry = MakeEntry(id, std::move(record));

  NoticeScope notices(this);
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
  {
    int64_t active = 0;
    {
      MutexLock stats_lock(&stats_mu_);
      active = stats_.queued + stats_.processing;
    }
    if (active >= options_.max_queued_jobs ||
        queued_payload_bytes_ + entry.payload->size() > options_.max_queued_payload_bytes) {
      CreateResult full;
      full.record.job.id = id;
      full.record.status.id = id;
      full.payload = Empty();
      full.status = Status::Error(std::string(kErrQueueFull));
      full.queue_full = true;
      return full;
    }
  }
  entry.record.status.updated_at = std::chrono::system_clock::now();
  entry.run = ++last_run_;
  entry.creating = true;
  EncodeStatus(&entry);
  CreateResult result{entry.record, entry.payload, true, Status::OK(), entry.run};
  it = records_.emplace(id, std::move(entry)).first;
  CountLocked(it->second, false);
  MarkLocked(id, true);
  result.status = SaveLocked(ChangedLocked());
  it = records_.find(id);
  if (it != records_.end() && it->second.run == result.run) {
    it->second.creating = false;
    // Not on disk: the job is not accepted and leaves no trace, so that the
    // client's next submission of the id is taken afresh.
    if (!result.status.ok()) {
      CountLocked(it->second, true);
      records_.erase(it);
      MarkLocked(id, false);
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
  const bool printing = entry.record.printer && !IsPrinterSideEnded(entry.record.printer->state);
  if (entry.record.status.state == kStateCompleted && !printing) {
    // A completed job cannot be retried: its document is no longer needed, neither
    // in memory nor on disk. A job still in its print queue keeps it: the queue may
    // yet abort it, and then it is retried.
    DropPayload(&entry);
  }
  EncodeStatus(&entry);
  CountLocked(entry, false);
  MarkLocked(it->first, false);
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

std::vector<JobRecord> JobStore::ListNewest(std::string_view state, std::string_view client_id,
                                            int64_t limit) const {
  std::vector<const Entry*> picked;
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (!state.empty() && r.status.state != state) continue;
    if (!client_id.empty() && r.job.client_id != client_id) continue;
    picked.push_back(&entry);
  }
  const size_t count =
      limit > 0 ? std::min(picked.size(), static_cast<size_t>(limit)) : picked.size();
  // Newest first; among equal times in ascending id order (the map's order).
  std::partial_sort(picked.begin(), picked.begin() + count, picked.end(),
                    [](const Entry* a, const Entry* b) {
                      if (a->record.status.updated_at != b->record.status.updated_at) {
                        return a->record.status.updated_at > b->record.status.updated_at;
                      }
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
  MutexLock lock(&mu_);
  int64_t marked = 0;
  for (const std::string& id : ids) {
    auto it = records_.find(id);
    if (it == records_.end()) continue;
    Entry& entry = it->second;
    if (entry.record.status.state != kStateFailed || entry.record.seen) continue;
    CountLocked(entry, true);
    entry.record.seen = true;
    EncodeStatus(&entry);
    CountLocked(entry, false);
    MarkLocked(it->first, false);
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
    EncodeStatus(&entry);
    CountLocked(entry, false);
    MarkLocked(id, false);
    NoticeLocked(entry);
    out.push_back(Recovered{entry.record, entry.payload, entry.run});
  }
  SaveLocked(ChangedLocked()).IgnoreError();
  return out;
}

Status JobStore::Purge(SystemTime cutoff) {
  MutexLock lock(&mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    const JobStatus& s = it->second.record.status;
    if (IsFinishedState(s.state) && s.updated_at < cutoff) {
      CountLocked(it->second, true);
      MarkLocked(it->first, false);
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
  const bool printing = r.printer && !IsPrinterSideEnded(r.printer->state);
  if ((r.status.state == kStateCompleted && !printing) || r.status.state == kStateFailed) {
    return Status::Error(std::string(kErrAlreadyFinished));
  }
  CountLocked(entry, true);
  r.cancelled = true;
  r.status.state = std::string(kStateCancelled);
  r.status.updated_at = NowAfter(r.status.updated_at);
  EncodeStatus(&entry);
  CountLocked(entry, false);
  MarkLocked(it->first, false);
  NoticeLocked(entry);
  JobRecord copy = WithPayload(entry);
  if (run) *run = entry.run;
  if (Status s = SaveLocked(ChangedLocked()); !s.ok()) return s;
  return copy;
}

Result<JobRecord> JobStore::Retry(std::string_view id, uint64_t* run) {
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
  Entry before = entry;
  CountLocked(entry, true);
  r.printer.reset();
  r.status.state = std::string(kStateQueued);
  r.status.error.clear();
  r.status.updated_at = NowAfter(r.status.updated_at);
  r.attempts = 0;
  r.cancelled = false;
  r.seen = false;
  entry.run = ++last_run_;
  EncodeStatus(&entry);
  CountLocked(entry, false);
  MarkLocked(it->first, false);
  NoticeLocked(entry);
  JobRecord copy = WithPayload(entry);
  const uint64_t this_run = entry.run;
  if (Status s = SaveLocked(ChangedLocked()); !s.ok()) {
    // A retry that is not on disk is undone, so that no "queued" job is left
    // without a run; a change made meanwhile (a cancellation) stays.
    it = records_.find(id);
    if (it != records_.end() && it->second.run == this_run &&
        it->second.record.status == copy.status) {
      CountLocked(it->second, true);
      it->second = std::move(before);
      CountLocked(it->second, false);
      MarkLocked(it->first, false);
      NoticeLocked(it->second);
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
  NoticeScope notices(this);
  MutexLock lock(&mu_);
  bool changed = false;
  for (const PrinterSideChange& change : changes) {
    auto it = records_.find(change.id);
    if (it == records_.end()) continue;
    Entry& entry = it->second;
    auto& side = entry.record.printer;
    if (!side || side->job_id != change.side.job_id || side->queue != change.side.queue) continue;
    if (*side == change.side) continue;
    CountLocked(entry, true);
    side = change.side;
    bool dropped = false;
    if (side->state == kPrinterCompleted && entry.record.status.state == kStateCompleted) {
      dropped = !entry.payload->empty();
      DropPayload(&entry);
    }
    EncodeStatus(&entry);
    CountLocked(entry, false);
    // A dropped document goes to the journal as the record's new (empty) payload.
    MarkLocked(it->first, dropped);
    NoticeLocked(entry);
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
