#include "jobs/store_recovery.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/crc32.h"
#include "common/file_util.h"
#include "common/json.h"
#include "common/log.h"
#include "jobs/journal_reader.h"

namespace plovex::jobs {

bool NeedsDocument(const JobRecord& r) {
  return r.status.state != kStateCompleted || (r.printer && !IsPrinterSideEnded(r.printer->state));
}

namespace {

// What opening gathers before the store holds it: the records, and the documents
// found inside the files (Base64, by id) that are still to be settled.
struct Opening {
  StoredJobMap records;
  std::map<std::string, std::string, std::less<>> inline_documents;

  // Sets `record` under `id` (`text_bytes`: the size of its text in the file);
  // `keep_document`: a record that carries no document keeps the one held before,
  // unless it no longer needs one.
  void Set(const std::string& id, JobRecord record, uint64_t text_bytes, bool keep_document) {
    auto old = records.find(id);
    std::string text = std::move(record.job.payload_base64);
    record.job.payload_base64.clear();
    std::string spool = std::move(record.spool);
    record.spool.clear();
    if (text.empty() && spool.empty() && keep_document && old != records.end() &&
        NeedsDocument(record)) {
      // A change of status alone: the document held before stays (its file, or its
      // text in inline_documents).
      spool = old->second.spool;
    } else if (!text.empty()) {
      inline_documents[id] = std::move(text);
      spool.clear();
    } else {
      inline_documents.erase(id);
    }
    // Not encoded: a record read from the file is encoded when it changes, or when a
    // save needs its text. Its size until then is its size in the file.
    StoredJob entry;
    entry.text_bytes = text_bytes - std::min<uint64_t>(text_bytes, text.size());
    entry.record = std::move(record);
    entry.spool = std::move(spool);
    records.insert_or_assign(id, std::move(entry));
  }
};

// Keeps the damage the journal's reader found.
class DamageNote : public journal::Reader::Reporter {
 public:
  void Corruption(uint64_t offset, uint64_t bytes, std::string_view reason) override {
    text = fmt::format("dropped a damaged record at byte {} ({} bytes): {}", offset, bytes, reason);
  }
  std::string text;
};

// Applies the journal `text` to `opening` when its header is `expected`; returns its
// damage (empty: none).
std::string Replay(std::string_view text, std::string_view expected, Opening* opening,
                   RecoveredStore* out) {
  DamageNote damage;
  journal::Reader reader(text, &damage);
  if (expected.empty() || reader.ReadHeader() != expected) return {};
  out->journal_follows = true;
  journal::RecordType type;
  std::string_view body;
  while (reader.ReadRecord(&type, &body)) {
    if (type == journal::RecordType::kDelete) {
      Result<json::Value> ids = json::Parse(body);
      if (!ids.ok() || !ids->is_array()) {
        reader.Reject(ids.ok() ? "not a list of ids" : ids.status().message());
        break;
      }
      for (const json::Value& id : *ids) {
        if (!id.is_string()) continue;
        opening->records.erase(id.get<std::string>());
        opening->inline_documents.erase(id.get<std::string>());
      }
    } else {
      std::vector<std::tuple<std::string, JobRecord, uint64_t>> got;
      Status s = ReadJobsText(body, [&got](const std::string& id, JobRecord r, uint64_t bytes) {
        got.emplace_back(id, std::move(r), bytes);
      });
      if (!s.ok()) {
        reader.Reject(s.message());
        break;
      }
      const bool keep = type == journal::RecordType::kStatus;
      for (auto& [id, record, bytes] : got) opening->Set(id, std::move(record), bytes, keep);
    }
    out->replayed++;
  }
  out->journal_good = reader.end_of_good();
  out->journal_whole = damage.text.empty();
  return damage.text;
}

// Puts the documents found inside the files where they are kept, checks the spool
// files the records name and removes those no record names.
void Settle(Opening* opening, const Spool& spool, uint64_t max_held_document_bytes) {
  bool wrote = false;
  for (auto& [id, entry] : opening->records) {
    auto inline_document = opening->inline_documents.find(id);
    if (inline_document != opening->inline_documents.end()) {
      std::string text;
      text.swap(inline_document->second);
      // Printed, and out of its print queue: no retry will need it.
      if (!NeedsDocument(entry.record)) continue;
      Result<std::string> bytes = DecodeBase64(text);
      if (bytes.ok() && bytes->size() <= max_held_document_bytes) {
        entry.document_bytes = bytes->size();
        entry.text_bytes += text.size();
        entry.held = std::make_shared<const std::string>(std::move(*bytes));
        continue;
      }
      // Synced below, all at once.
      Result<std::string> name =
          bytes.ok() ? spool.Write(*bytes, nullptr) : Result<std::string>(bytes.status());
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
    Result<uint64_t> size = spool.SizeOf(entry.spool);
    if (!size.ok()) {
      log::Printf("job {}: its {}", id, size.status().message());
      entry.spool.clear();
      continue;
    }
    entry.document_bytes = *size;
  }
  opening->inline_documents.clear();
  if (wrote) spool.SyncAll();
  // Files no record names: left by a crash between a save and the removal it
  // allowed, or by the documents of a snapshot held inside it.
  std::set<std::string, std::less<>> named;
  for (const auto& [id, entry] : opening->records) {
    if (!entry.spool.empty()) named.insert(entry.spool);
  }
  spool.Settle([&named](std::string_view name) { return named.contains(name); });
}

}  // namespace

Result<RecoveredStore> RecoverStore(const std::string& path, const std::string& journal_path,
                                    const Spool& spool, uint64_t max_file_bytes,
                                    uint64_t max_held_document_bytes) {
  RecoveredStore out;
  Result<std::string> data = ReadFile(path, max_file_bytes);
  const bool exists = data.ok();
  if (!exists) {
    if (!data.status().Is(Code::kNotFound)) return data.status();
    data = std::string();
  }
  Opening opening;
  Status s =
      ReadJobsText(*data, [&opening](const std::string& id, JobRecord record, uint64_t bytes) {
        opening.Set(id, std::move(record), bytes, false);
      });
  if (!s.ok()) return s;
  for (const auto& [id, entry] : opening.records) out.snapshot_names_spool |= !entry.spool.empty();
  if (exists) out.snapshot_header = journal::Header(Crc32(*data), data->size());
  std::string().swap(*data);

  if (Result<std::string> journal = ReadFile(journal_path, max_file_bytes); journal.ok()) {
    out.journal_exists = true;
    const std::string damage = Replay(*journal, out.snapshot_header, &opening, &out);
    if (!out.journal_follows) {
      log::Printf("jobs journal {} does not follow {}: ignored", journal_path, path);
    } else if (!out.journal_whole) {
      log::Printf("jobs journal {}: {}", journal_path, damage);
    }
  } else if (!journal.status().Is(Code::kNotFound)) {
    return journal.status().Wrap("jobs journal");
  }
  Settle(&opening, spool, max_held_document_bytes);
  out.records = std::move(opening.records);
  return out;
}

}  // namespace plovex::jobs
