/*
 * Maps a whole file read-only and ties the mapping to one owner: Open hands it out, moves pass it
 * on, and Unmap releases it from the destructor or before an assignment.
 */
#include "common/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/file_util.h"

namespace plovex {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoStatus("open", path, err);
  }
  MappedFile file;
  // mmap rejects a zero length, so an empty file skips it and keeps the default null address and
  // zero size.
  if (st.st_size > 0) {
    void* addr = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved first because close may overwrite errno. The mapping outlives the descriptor.
    const int err = errno;
    ::close(fd);
    if (addr == MAP_FAILED) return ErrnoStatus("map", path, err);
    // Documents are read once, from start to end.
    ::madvise(addr, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    file.addr_ = addr;
    file.size_ = static_cast<size_t>(st.st_size);
  } else {
    ::close(fd);
  }
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this check a self-move would unmap the content it is meant to keep.
  if (this != &other) {
    Unmap();
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { Unmap(); }

void MappedFile::Unmap() {
  if (addr_ != nullptr) ::munmap(addr_, size_);
  addr_ = nullptr;
  size_ = 0;
}

}  // namespace plovex
