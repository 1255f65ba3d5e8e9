#pragma once
// The job store's spool folder ("jobs.spool" beside the jobs file): the documents the
// store keeps outside its records, one file each, written once and never changed
// (mode 0700, files 0600). A file is named by random text (kNameSize lowercase
// hexadecimal digits), never by the job's id: the id comes from outside.
//
// Durability: Write leaves a file's data unsynced; Sync makes the files handed over
// durable, with their names, in one pass (the store calls it once per save, before
// the records naming them are written). The store removes a file only once no record
// on disk names it.
//
// Thread safety: a Spool holds only its path; its calls share no state and may run on
// any thread at once. Which files exist is the store's business.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace plovex::jobs {

class Spool {
 public:
  static constexpr size_t kNameSize = 32;
  // True for the names Write gives.
  static bool IsName(std::string_view name);

  explicit Spool(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string PathOf(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Writes `bytes` into a new file (the folder is made when missing) and returns its
  // name. With `fd` the open file is handed over for Sync; without, it is closed
  // (SyncAll then makes it durable). On error no file is left.
  Result<std::string> Write(std::string_view bytes, int* fd) const;
  // Makes the files handed over by Write durable, with the folder's names, and closes
  // them all; the first error.
  Status Sync(const std::vector<int>& fds) const;
  // Makes every file written without a handed-over descriptor durable (one flush of
  // the file system).
  void SyncAll() const;
  // The size of the file `name`: kNotFound when it is missing, not a regular file,
  // or not named as Write names files.
  Result<uint64_t> SizeOf(std::string_view name) const;
  // Removes the files of ours (and leftover ".tmp" files) for which `keep` is false;
  // files of other names are left alone.
  void Settle(const std::function<bool(std::string_view name)>& keep) const;
  // Removes the file `name` (a missing one is no error).
  void Remove(std::string_view name) const;

 private:
  const std::string dir_;
};

}  // namespace plovex::jobs
