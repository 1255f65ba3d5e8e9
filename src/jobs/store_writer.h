#pragma once
// StoreWriter writes a job store's files: snapshots ("jobs.json", written whole and
// atomically) and the records of the journal that follows the last one
// ("jobs.journal", journal_format.h).
//
// After a snapshot the journal starts afresh with a header naming it; until then the
// journal found at opening is continued (Continue), or one is started beside
// "jobs.json" as read at opening (TakeOver). A journal append that fails leaves the
// journal's tail unknown: it is given up, and only a snapshot can be written next.
//
// Thread safety: none; one thread at a time (the store's saver) uses it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "jobs/jobs_file.h"
#include "jobs/journal_writer.h"

namespace plovex::jobs {

class StoreWriter {
 public:
  // A journal record to append: a record (kPut, kStatus) or a body of its own
  // (kDelete).
  struct Logged {
    journal::RecordType type;
    FileRecord record;
    std::string body;
  };

  StoreWriter(std::string path, std::string journal_path)
      : path_(std::move(path)), journal_path_(std::move(journal_path)) {}
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Goes on with the journal found at opening, whose last good record ends at
  // `length`. False when it cannot be opened.
  bool Continue(uint64_t length);
  // A journal following the snapshot read at opening has `header` (empty: no
  // snapshot was read): the first append starts one with it.
  void TakeOver(std::string header) { take_over_ = std::move(header); }
  // True while records can be appended: a journal is open, or one can be started.
  bool CanAppend() const { return journal_ || !take_over_.empty(); }
  uint64_t journal_length() const { return journal_ ? journal_->length() : 0; }

  // Writes a snapshot of `records`; with `with_journal`, an empty journal following
  // it starts (when it cannot, the snapshot stands and CanAppend is false), else the
  // journal is removed. `left_out` receives the records whose document file could not
  // be read (see WriteJobsFile).
  Status WriteSnapshot(const std::vector<FileRecord>& records, bool with_journal,
                       std::vector<std::pair<size_t, Status>>* left_out);
  // Appends `records` to the journal and syncs it once.
  Status Append(const std::vector<Logged>& records);

 private:
  Status Start(const std::string& header);
  void Close();

  const std::string path_;
  const std::string journal_path_;
  std::string take_over_;
  std::unique_ptr<journal::File> file_;
  std::unique_ptr<journal::Writer> journal_;
};

}  // namespace plovex::jobs
