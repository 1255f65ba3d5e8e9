#include "jobs/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_util.h"
#include "common/random.h"
#include "common/sync_fs.h"

namespace plovex::jobs {

bool Spool::IsName(std::string_view name) {
  return name.size() == kNameSize && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> Spool::Write(std::string_view bytes, int* fd_out) const {
  Result<std::string> name = RandomHex(kNameSize / 2);
  if (!name.ok()) return name.status();
  if (Status s = MakeDirs(dir_, 0700); !s.ok()) return s;
  const std::string path = PathOf(*name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

Status Spool::Sync(const std::vector<int>& fds) const {
  Status status;
  for (int fd : fds) {
    if (status.ok()) status = SyncFd(fd, dir_);
    ::close(fd);
  }
  if (!fds.empty()) SyncDir(dir_);
  return status;
}

void Spool::SyncAll() const { SyncFileSystemOf(dir_); }

Result<uint64_t> Spool::SizeOf(std::string_view name) const {
  struct stat st;
  const std::string path = PathOf(name);
  if (!IsName(name) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::Error("document " + std::string(name) + " is missing from the spool",
                         Code::kNotFound);
  }
  return static_cast<uint64_t>(st.st_size);
}

void Spool::Settle(const std::function<bool(std::string_view name)>& keep) const {
  DIR* dir = ::opendir(dir_.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if ((IsName(name) || name.ends_with(".tmp")) && !keep(name)) {
      ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
  }
  ::closedir(dir);
}

void Spool::Remove(std::string_view name) const { ::unlink(PathOf(name).c_str()); }

}  // namespace plovex::jobs
