#pragma once
// journal::Writer appends records to a journal (journal_format.h); journal::File is the
// file it appends to.
//
// AddRecord gathers records and writes them out as the gathered bytes grow; Sync
// writes the rest and makes every record added so far durable. After a failed write
// or sync the journal's tail is unknown: the writer is done, and every later call
// returns that error (the store then starts a new journal after a snapshot).
//
// Thread safety: none; one thread at a time uses a writer and its sink.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "jobs/journal_format.h"

namespace plovex::jobs::journal {

// Where a writer's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Append(std::string_view data) = 0;
  // Makes everything appended durable.
  virtual Status Sync() = 0;
};

// A journal file on disk (mode 0600, never through a symbolic link).
class File : public Sink {
 public:
  // A new journal at `path` holding only `header` (a journal already there is
  // replaced), synced.
  static Result<std::unique_ptr<File>> Create(const std::string& path, std::string_view header);
  // The journal at `path`, appended to after its last byte.
  static Result<std::unique_ptr<File>> OpenForAppend(const std::string& path);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Status Append(std::string_view data) override;
  Status Sync() override;

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const int fd_;
  const std::string path_;
};

class Writer {
 public:
  // Appends to `dest` (which must outlive the writer), holding `length` bytes of the
  // journal already.
  Writer(Sink* dest, uint64_t length);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds a record of `type` whose body is the `body` parts joined.
  Status AddRecord(RecordType type, const std::vector<std::string_view>& body);
  // Writes what was gathered and syncs the sink.
  Status Sync();
  // The journal's length, records added and not yet written included.
  uint64_t length() const { return length_; }

 private:
  Status Put(std::string_view data);

  Sink* const dest_;
  uint64_t length_;
  std::string gathered_;
  Status failed_;  // the first failure; then every call returns it
};

}  // namespace plovex::jobs::journal
