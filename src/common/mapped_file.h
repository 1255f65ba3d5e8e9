#pragma once
// MappedFile: a file's content read through a read-only memory mapping, so that a
// large document (a print job of 16 MiB) is sent from the page cache as it goes out
// instead of being copied into memory first. Only the pages touched are brought in,
// and the system may drop them again under memory pressure.
//
// The file must not be truncated while mapped (reading a page past the new end
// faults); files this program writes once and never changes are what it is for.
// Removing the file while it is mapped is harmless: the mapping keeps its content.
//
// Thread safety: a MappedFile is a value owned by one holder; its data() may be read
// from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace plovex {

class MappedFile {
 public:
  // Maps the whole of `path`. Errors: "open <path>: ..." (kNotFound when missing),
  // "map <path>: ...". An empty file gives an empty view.
  static Result<MappedFile> Open(const std::string& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view data() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  void Unmap();

  void* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace plovex
