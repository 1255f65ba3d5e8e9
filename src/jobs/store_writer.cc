#include "jobs/store_writer.h"

#include <unistd.h>

#include <string_view>

#include "common/base64.h"
#include "common/log.h"

namespace plovex::jobs {

bool StoreWriter::Continue(uint64_t length) {
  Result<std::unique_ptr<journal::File>> file = journal::File::OpenForAppend(journal_path_);
  if (!file.ok()) return false;
  file_ = std::move(*file);
  journal_ = std::make_unique<journal::Writer>(file_.get(), length);
  return true;
}

void StoreWriter::Close() {
  journal_.reset();
  file_.reset();
}

Status StoreWriter::Start(const std::string& header) {
  Close();
  Result<std::unique_ptr<journal::File>> file = journal::File::Create(journal_path_, header);
  if (!file.ok()) return file.status();
  file_ = std::move(*file);
  journal_ = std::make_unique<journal::Writer>(file_.get(), header.size());
  return Status::OK();
}

Status StoreWriter::WriteSnapshot(const std::vector<FileRecord>& records, bool with_journal,
                                  std::vector<std::pair<size_t, Status>>* left_out) {
  take_over_.clear();
  Result<WrittenFile> written = WriteJobsFile(path_, records);
  if (!written.ok()) return written.status();
  *left_out = std::move(written->left_out);
  // From here the snapshot holds every change: a journal left beside it no longer
  // follows it (its header names the previous snapshot) and is never replayed.
  Close();
  if (!with_journal) {
    ::unlink(journal_path_.c_str());
    return Status::OK();
  }
  if (Status j = Start(journal::Header(written->crc, written->size)); !j.ok()) {
    // The snapshot is saved; without a journal the next save writes a snapshot again.
    log::Printf("jobs journal: {}", j.message());
  }
  return Status::OK();
}

Status StoreWriter::Append(const std::vector<Logged>& records) {
  // "jobs.json" is still the file read at opening: the journal starts beside it.
  Status s = journal_ ? Status::OK() : Start(take_over_);
  std::string encoded;
  for (size_t i = 0; i < records.size() && s.ok(); i++) {
    const Logged& r = records[i];
    if (!r.record.text) {
      s = journal_->AddRecord(r.type, {r.body});
      continue;
    }
    if (r.record.document) encoded = EncodeBase64(*r.record.document);
    std::vector<std::string_view> body = {"{\n"};
    for (std::string_view piece : RecordPieces(*r.record.text, encoded, r.record.text->tail)) {
      body.push_back(piece);
    }
    body.push_back("\n}");
    s = journal_->AddRecord(r.type, body);
    encoded.clear();
  }
  if (s.ok()) s = journal_->Sync();
  // Part of the records may be in the file: the journal is given up, and the next
  // save writes a snapshot (which makes this journal stale).
  if (!s.ok()) {
    Close();
    take_over_.clear();
  }
  return s;
}

}  // namespace plovex::jobs
