/*
 * Flushes the file system that holds the path through a descriptor opened on it, and falls back to
 * flushing all of them when opening or syncfs fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include "common/sync_fs.h"

namespace plovex {

void SyncFileSystemOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ::sync();
    return;
  }
  if (::syncfs(fd) != 0) ::sync();
  ::close(fd);
}

}  // namespace plovex
