#include "jobs/job_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "common/base64.h"
#include "common/file_util.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/sync_fs.h"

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

// The job's text as EncodeFile writes it (with an empty payload), indented `spaces`
// deeper, in two parts around the payload's (empty) text, so that a document's
// Base64 can be written between them.
std::pair<std::string, std::string> EncodeJob(Job job, size_t spaces) {
  job.payload_base64.clear();
  std::string text = Indent(json::EncodeFile(ToJson(job)), spaces);
  // A member starts a line; encoded strings hold no raw line break, so this finds the
  // member and nothing inside a value.
  const std::string member = "\n" + std::string(spaces + 2, ' ') + "\"payloadBase64\": \"\"";
  const size_t at = text.find(member);
  const size_t cut = at + member.size() - 1;
  return {text.substr(0, cut), text.substr(cut)};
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

// Documents are read and encoded this many bytes at a time (a multiple of 3, so that
// the parts' Base64 joined is the whole file's).
constexpr size_t kDocumentChunk = 3 * 256 * 1024;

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
      spool_path_(SpoolPath(path_)),
      options_(options) {}

JobStore::~JobStore() {
  CloseJournal();
  MutexLock lock(&mu_);
  for (int fd : unsynced_documents_) ::close(fd);
}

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

// Reads the jobs file text `data`, handing each record to `make(id, record, bytes)`
// in file order, `bytes` being the size of its member's text. The top-level object is split into
// its members first and each member read on its own as events (DecodeRecord): neither a document of
// 100,000 members (its object would be searched at every insertion) nor one per record is built.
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
      const size_t key_start = i;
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
      make(id, std::move(record), value_end - key_start + 4);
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
                                         Opening* opening) {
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
        if (!id.is_string()) continue;
        opening->records.erase(id.get<std::string>());
        opening->inline_documents.erase(id.get<std::string>());
      }
    } else if (op == 'P' || op == 'S') {
      std::vector<std::tuple<std::string, JobRecord, uint64_t>> got;
      Status s = ParseJobsText(rec, [&got](const std::string& id, JobRecord r, uint64_t bytes) {
        got.emplace_back(id, std::move(r), bytes);
      });
      if (!s.ok()) return out;
      for (auto& [id, record, bytes] : got) opening->Set(id, std::move(record), bytes, op == 'S');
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

void JobStore::Opening::Set(const std::string& id, JobRecord record, uint64_t text_bytes,
                            bool keep_document) {
  auto old = records.find(id);
  std::string text = std::move(record.job.payload_base64);
  record.job.payload_base64.clear();
  std::string spool = std::move(record.spool);
  record.spool.clear();
  if (text.empty() && spool.empty() && keep_document && old != records.end() &&
      record.status.state != kStateCompleted) {
    // A change of status alone: the document held before stays.
    spool = old->second.spool;
  } else if (!text.empty()) {
    inline_documents[id] = std::move(text);
    spool.clear();
  } else {
    inline_documents.erase(id);
  }
  // Not encoded: a record read from the file is encoded when it changes, or when a
  // save needs its text. Its size until then is its size in the file.
  Entry entry;
  entry.text_bytes = text_bytes - std::min<uint64_t>(text_bytes, text.size());
  entry.record = std::move(record);
  entry.spool = std::move(spool);
  records.insert_or_assign(id, std::move(entry));
}

Status JobStore::load() {
  // The largest file a store within its bounds writes (at a stop, with every kept
  // document inside as Base64), with room for the records of a busy week.
  const uint64_t max_file_bytes =
      (options_.max_queued_payload_bytes + options_.max_payload_bytes) / 3 * 4 + (1ull << 30);
  Result<std::string> data = ReadFile(path_, max_file_bytes);
  bool exists = true;
  if (!data.ok()) {
    if (!data.status().Is(Code::kNotFound)) return data.status();
    exists = false;
    data = std::string();
  }
  Opening opening;
  Status s =
      ParseJobsText(*data, [&opening](const std::string& id, JobRecord record, uint64_t bytes) {
        opening.Set(id, std::move(record), bytes, false);
      });
  if (!s.ok()) return s;
  bool names_spool = false;
  for (const auto& [id, entry] : opening.records) names_spool |= !entry.spool.empty();

  if (exists) base_header_ = JournalHeader(Crc32(*data), data->size());
  Replay replay;
  bool journal_exists = false;
  if (Result<std::string> journal = ReadFile(journal_path_, max_file_bytes); journal.ok()) {
    journal_exists = true;
    if (exists) replay = ReplayJournal(*journal, base_header_, &opening);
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
  SettleDocuments(&opening);

  MutexLock lock(&mu_);
  records_ = std::move(opening.records);
  snapshot_holds_documents_ = !names_spool;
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

namespace {

bool NeedsDocument(const JobRecord& r);

// True for the names this store gives spool files: 32 lowercase hexadecimal digits.
bool IsSpoolName(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

void JobStore::SettleDocuments(Opening* opening) {
  bool wrote = false;
  for (auto& [id, entry] : opening->records) {
    auto inline_document = opening->inline_documents.find(id);
    if (inline_document != opening->inline_documents.end() && !NeedsDocument(entry.record)) {
      // Printed, and out of its print queue: no retry will need it.
      std::string().swap(inline_document->second);
    } else if (inline_document != opening->inline_documents.end()) {
      Result<std::string> bytes = DecodeBase64(inline_document->second);
      std::string().swap(inline_document->second);
      // Synced below, all at once.
      Result<std::string> name =
          bytes.ok() ? WriteDocument(*bytes, nullptr) : Result<std::string>(bytes.status());
      if (!name.ok()) {
        log::Printf("job {}: its document is not kept: {}", id, name.status().message());
        continue;
      }
      wrote = true;
      entry.spool = std::move(*name);
      entry.document_bytes = bytes->size();
      continue;
    }
    if (entry.spool.empty()) continue;
    struct stat st;
    const std::string path = spool_path_ + "/" + entry.spool;
    if (!IsSpoolName(entry.spool) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      log::Printf("job {}: its document {} is missing from the spool", id, entry.spool);
      entry.spool.clear();
      continue;
    }
    entry.document_bytes = static_cast<uint64_t>(st.st_size);
  }
  opening->inline_documents.clear();
  if (wrote) SyncFileSystemOf(spool_path_);
  // Files no record names: left by a crash between a save and the removal it
  // allowed, or by the documents of a snapshot held inside it.
  std::set<std::string, std::less<>> named;
  for (const auto& [id, entry] : opening->records) {
    if (!entry.spool.empty()) named.insert(entry.spool);
  }
  if (DIR* dir = ::opendir(spool_path_.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if ((IsSpoolName(name) || name.ends_with(".tmp")) && !named.contains(name)) {
        ::unlinkat(::dirfd(dir), e->d_name, 0);
      }
    }
    ::closedir(dir);
  }
}

Result<std::string> JobStore::WriteDocument(std::string_view bytes, int* fd_out) const {
  Result<std::string> name = RandomHex(16);
  if (!name.ok()) return name.status();
  if (Status s = MakeDirs(spool_path_, 0700); !s.ok()) return s;
  const std::string path = spool_path_ + "/" + *name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  Status s = WriteAll(fd, bytes, path);
  if (s.ok() && fd_out != nullptr) {
    *fd_out = fd;
    return name;
  }
  if (::close(fd) != 0 && s.ok()) s = ErrnoStatus("close", path, errno);
  if (!s.ok()) {
    ::unlink(path.c_str());
    return s;
  }
  return name;
}

JobStore::Document JobStore::DocumentOf(const Entry& entry) const {
  if (entry.spool.empty()) return Document{};
  return Document{spool_path_ + "/" + entry.spool, entry.document_bytes};
}

namespace {

// The tail of a record's text: its members after the job, and the record's end.
std::string EncodeTail(const JobRecord& record, const std::string& spool) {
  json::Value v = json::Value::object();
  v["job"] = nullptr;
  v["status"] = ToJson(record.status);
  v["attempts"] = record.attempts;
  v["cancelled"] = record.cancelled;
  if (record.printer) v["printer"] = ToJson(*record.printer);
  if (record.seen) v["seen"] = true;
  if (!spool.empty()) v["spool"] = spool;
  if (record.device) v["device"] = ToJson(*record.device);
  std::string text = Indent(json::EncodeFile(v), 2);
  // text is kRecordHead + "null" + the rest.
  return text.substr(kRecordHead.size() + 4);
}

}  // namespace

std::shared_ptr<const JobStore::Text> JobStore::Encode(const std::string& id,
                                                       const JobRecord& record,
                                                       const std::string& spool) {
  auto text = std::make_shared<Text>();
  text->key = "  " + json::EncodeFile(json::Value(id)) + ": ";
  std::tie(text->job_head, text->job_tail) = EncodeJob(record.job, 4);
  text->tail = EncodeTail(record, spool);
  return text;
}

uint64_t JobStore::TextBytes(const Text& text) {
  return text.key.size() + kRecordHead.size() + text.job_head.size() + text.job_tail.size() +
         text.tail.size();
}

JobStore::Entry JobStore::MakeEntry(const std::string& id, JobRecord record) {
  Entry entry;
  record.job.payload_base64.clear();
  entry.record = std::move(record);
  entry.text = Encode(id, entry.record, entry.spool);
  entry.text_bytes = TextBytes(*entry.text);
  return entry;
}

void JobStore::AppendPieces(const std::string& id, const Entry& entry, bool documents,
                            std::vector<Piece>* pieces) {
  const std::shared_ptr<const Text> text =
      entry.text ? entry.text : Encode(id, entry.record, entry.spool);
  // Pieces share the record's one text.
  auto piece = [&text](const std::string& member) { return Piece{StringPtr(text, &member)}; };
  const bool inside = documents && !entry.spool.empty();
  pieces->push_back(piece(text->key));
  pieces->push_back({RecordHead()});
  pieces->push_back(piece(text->job_head));
  pieces->push_back(inside ? Piece{Share(entry.spool), true} : Piece{Empty()});
  pieces->push_back(piece(text->job_tail));
  pieces->push_back(inside ? Piece{Share(EncodeTail(entry.record, std::string()))}
                           : piece(text->tail));
}

void JobStore::RefreshLocked(const std::string& id, Entry* entry) {
  std::shared_ptr<const Text> text = Encode(id, entry->record, entry->spool);
  entry->text_bytes = TextBytes(*text);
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
  if (entry->spool.empty()) return;
  doomed_.push_back(std::move(entry->spool));
  entry->spool.clear();
  entry->document_bytes = 0;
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

// False for a record whose document no change can need again: "completed" and not
// (or no longer) in a print queue that may yet abort it.
bool NeedsDocument(const JobRecord& r) {
  return r.status.state != kStateCompleted || (r.printer && !IsPrinterSideEnded(r.printer->state));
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
    if (!entry.record.seen) unseen_failed_ += d;
  } else if (state == kStateCancelled) {
    stats_.cancelled += d;
  }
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
  if (document_bytes_ <= options_.max_payload_bytes) return;
  std::vector<std::pair<SystemTime, std::string>> finished;
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (IsFinishedState(r.status.state) && !entry.spool.empty()) {
      finished.emplace_back(r.status.updated_at, id);
    }
  }
  std::sort(finished.begin(), finished.end());
  for (const auto& [at, id] : finished) {
    if (document_bytes_ <= options_.max_payload_bytes) break;
    auto it = records_.find(id);
    ForgetLocked(it->second);
    records_.erase(it);
    MarkLocked(id);
  }
}

Status JobStore::WriteSnapshot(const std::vector<Piece>& pieces, bool with_journal) {
  base_header_.clear();
  uint32_t crc = 0;
  uint64_t size = 0;
  std::string chunk;
  std::string encoded;
  Status s = WriteFileAtomic(path_, [&](const PartWriter& put) -> Status {
    auto write = [&](std::string_view part) {
      crc = Crc32(part, crc);
      size += part.size();
      return put(part);
    };
    if (pieces.empty()) return write("{}");
    if (Status w = write("{"); !w.ok()) return w;
    for (size_t i = 0; i < pieces.size(); i++) {
      if (i % kPiecesPerRecord == 0) {
        if (Status w = write(i == 0 ? "\n" : ",\n"); !w.ok()) return w;
      }
      if (!pieces[i].document) {
        if (Status w = write(*pieces[i].text); !w.ok()) return w;
        continue;
      }
      // The document's Base64, encoded a part at a time.
      const std::string path = spool_path_ + "/" + *pieces[i].text;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return ErrnoStatus("open", path, errno);
      chunk.resize(kDocumentChunk);
      Status w;
      while (w.ok()) {
        size_t got = 0;
        while (got < chunk.size()) {
          const ssize_t n = ::read(fd, chunk.data() + got, chunk.size() - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) w = ErrnoStatus("read", path, errno);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (!w.ok() || got == 0) break;
        encoded = EncodeBase64(std::string_view(chunk.data(), got));
        w = write(encoded);
        if (got < chunk.size()) break;
      }
      ::close(fd);
      if (!w.ok()) return w;
    }
    return write("\n}");
  });
  if (!s.ok()) return s;
  // From here the snapshot holds every change: a journal left beside it no longer
  // follows it (its header names the previous snapshot) and is never replayed.
  CloseJournal();
  if (!with_journal) {
    ::unlink(journal_path_.c_str());
    return Status::OK();
  }
  if (Status j = StartJournal(JournalHeader(crc, size)); !j.ok()) {
    // The snapshot is saved; without a journal the next save writes a snapshot again.
    log::Printf("jobs journal: {}", j.message());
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

Status JobStore::AppendJournal(const std::vector<std::vector<Piece>>& records,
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
    for (const Piece& piece : records[i]) {
      crc = Crc32(*piece.text, crc);
      length += piece.text->size();
    }
    char line[64];
    std::snprintf(line, sizeof line, "%c %llu %08x\n", ops[i],
                  static_cast<unsigned long long>(length), crc);
    put(line);
    for (const Piece& piece : records[i]) put(*piece.text);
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
  const bool documents = stop_fold_;
  const bool snapshot = small || documents || need_snapshot_ || fold_wanted_ ||
                        (journal_fd_ < 0 && base_header_.empty());
  std::set<std::string, std::less<>> dirty;
  dirty.swap(dirty_);
  std::vector<std::string> doomed;
  doomed.swap(doomed_);
  std::vector<int> unsynced;
  unsynced.swap(unsynced_documents_);
  stop_fold_ = false;
  std::vector<Piece> pieces;
  std::vector<std::vector<Piece>> journal;
  std::string ops;
  if (snapshot) {
    pieces.reserve(records_.size() * kPiecesPerRecord);
    for (auto& [id, entry] : records_) {
      // A small store is written whole at every change: its records keep their text.
      if (small && !entry.text) entry.text = Encode(id, entry.record, entry.spool);
      AppendPieces(id, entry, documents, &pieces);
    }
  } else {
    json::Value removed = json::Value::array();
    for (const std::string& id : dirty) {
      auto it = records_.find(id);
      if (it == records_.end()) {
        removed.push_back(id);
        continue;
      }
      std::vector<Piece> record;
      record.push_back({Share("{\n")});
      AppendPieces(id, it->second, false, &record);
      record.push_back({Share("\n}")});
      journal.push_back(std::move(record));
      ops.push_back('P');
    }
    if (!removed.empty()) {
      journal.push_back({{Share(json::EncodeBody(removed))}});
      ops.push_back('D');
    }
  }
  mu_.Unlock();
  Status status;
  // The documents the records name are on disk, names included, before any record
  // naming them is: one sync per save serves every document written meanwhile.
  for (int fd : unsynced) {
    if (status.ok() && ::fdatasync(fd) != 0) status = ErrnoStatus("sync", spool_path_, errno);
    ::close(fd);
  }
  if (!unsynced.empty()) SyncDir(spool_path_);
  if (!status.ok()) {
    // Nothing is written: the changes waiting for this save fail with it.
  } else if (snapshot) {
    status = WriteSnapshot(pieces, !small);
  } else {
    // "jobs.json" is still the file read at opening: the journal starts beside it.
    if (journal_fd_ < 0) status = StartJournal(base_header_);
    if (status.ok()) status = AppendJournal(journal, ops);
  }
  // No record on disk names these any more.
  if (status.ok()) {
    for (const std::string& name : doomed) ::unlink((spool_path_ + "/" + name).c_str());
  }
  pieces.clear();
  journal.clear();
  mu_.Lock();
  if (status.ok() && snapshot) {
    snapshot_change_ = covering;
    snapshot_holds_documents_ = documents;
    need_snapshot_ = false;
    fold_wanted_ = false;
  } else if (!status.ok()) {
    need_snapshot_ = true;
    doomed_.insert(doomed_.end(), doomed.begin(), doomed.end());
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
  JobRecord record;
  record.job = std::move(job);
  record.status.id = id;
  record.status.state = std::string(kStateQueued);
  Entry entry = MakeEntry(id, std::move(record));
  entry.document_bytes = document_bytes;

  NoticeScope notices(this);
  MutexLock lock(&mu_);
  if (auto answer = SettleCreateLocked(id, document_bytes)) return *answer;
  mu_.Unlock();
  int fd = -1;  // synced by the save that writes the record
  Result<std::string> name = WriteDocument(*bytes, &fd);
  std::string().swap(*bytes);
  mu_.Lock();
  if (!name.ok()) return Refused(id, name.status(), false);
  // Someone else may have taken the id, or the queue's room, meanwhile.
  if (auto answer = SettleCreateLocked(id, document_bytes)) {
    ::close(fd);
    ::unlink((spool_path_ + "/" + *name).c_str());
    return *answer;
  }
  entry.spool = std::move(*name);
  entry.record.status.updated_at = std::chrono::system_clock::now();
  entry.run = ++last_run_;
  entry.creating = true;
  RefreshLocked(id, &entry);
  unsynced_documents_.push_back(fd);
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
  if (document.path.empty()) {
    return Status::Error("job " + std::string(id) + " keeps no document", Code::kNotFound);
  }
  return ReadFile(document.path);
}

std::vector<JobRecord> JobStore::List(std::string_view state, std::string_view client_id,
                                      int64_t limit) const {
  std::vector<JobRecord> out;
  MutexLock lock(&mu_);
  for (const auto& [id, entry] : records_) {
    const JobRecord& r = entry.record;
    if (!state.empty() && r.status.state != state) continue;
    if (!client_id.empty() && r.job.client_id != client_id) continue;
    out.push_back(r);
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
  const bool printing = r.printer && !IsPrinterSideEnded(r.printer->state);
  if ((r.status.state == kStateCompleted && !printing) || r.status.state == kStateFailed) {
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
    if (!side || side->job_id != change.side.job_id || side->queue != change.side.queue) continue;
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

std::string EncodeJobsFile(const std::vector<JobRecord>& records) {
  std::map<std::string, const JobRecord*> sorted;
  for (const JobRecord& r : records) sorted[r.job.id] = &r;
  if (sorted.empty()) return "{}";
  std::string out = "{";
  for (const auto& [id, r] : sorted) {
    out += out.size() == 1 ? "\n" : ",\n";
    out += "  " + json::EncodeFile(json::Value(id)) + ": ";
    out += Indent(json::EncodeFile(ToJson(*r)), 2);
  }
  out += "\n}";
  return out;
}

}  // namespace plovex::jobs
