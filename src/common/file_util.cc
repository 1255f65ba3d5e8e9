#include "common/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "common/large_buffer.h"

namespace plovex {
namespace {

// "jobs.json" gives ".", "/jobs.json" gives "/" and "/a/jobs.json" gives "/a".
std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", path, errno);
    }
    // A short write is normal: if 4 of 10 bytes were taken, the next round offers the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  // "Permission denied" -> "permission denied"; leave "I/O error"-style acronyms.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Status ErrnoStatus(std::string_view op, const std::string& path, int err) {
  Code code = Code::kUnknown;
  if (err == ENOENT) code = Code::kNotFound;
  if (err == EEXIST) code = Code::kAlreadyExists;
  std::string text(op);
  text += " ";
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Status::Error(std::move(text), code);
}

Status SyncFd(int fd, const std::string& path, SyncScope scope) {
  // Chosen by what the system offers: where F_FULLFSYNC exists (macOS), fsync leaves
  // the data in the drive's cache. fdatasync may leave a directory's new names
  // behind (they are its metadata): kAll syncs them.
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Status::OK();
  const bool synced = ::fsync(fd) == 0;
  (void)scope;
#else
  const bool synced = (scope == SyncScope::kAll ? ::fsync(fd) : ::fdatasync(fd)) == 0;
#endif
  if (synced) return Status::OK();
  return ErrnoStatus("sync", path, errno);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  SyncFd(fd, dir, SyncScope::kAll).IgnoreError();
  ::close(fd);
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Status::OK();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return ErrnoStatus("mkdir", dir, ENOTDIR);
  }
  // Create each missing component from the top down.
  size_t pos = 0;
  // For "/a/b" the prefixes are "/a" and then, with pos at npos, the whole path. Searching from
  // pos + 1 passes the leading slash; a doubled or trailing slash gives a prefix ending in '/',
  // which is skipped.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The name exists but is no directory, so the error says that instead of "file exists".
    if (err == EEXIST) err = ENOTDIR;
    return ErrnoStatus("mkdir", prefix, err);
  }
  return Status::OK();
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, std::vector<std::string_view>{data});
}

Status WriteFileAtomic(const std::string& path, const std::vector<std::string_view>& pieces) {
  return WriteFileAtomic(path, [&pieces](const PartWriter& write) {
    for (std::string_view piece : pieces) {
      if (Status s = write(piece); !s.ok()) return s;
    }
    return Status::OK();
  });
}

Status WriteFileAtomic(const std::string& path,
                       const std::function<Status(const PartWriter& write)>& produce) {
  Status s = MakeDirs(ParentDir(path), 0700);
  if (!s.ok()) return s;

  const std::string tmp = path + ".tmp";
  // A leftover from an interrupted write is replaced; O_EXCL|O_NOFOLLOW then
  // guarantees a fresh private file rather than whatever sat at that name.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("open", tmp, errno);

  auto fail = [&](Status st) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  };
  if (::fchmod(fd, 0600) != 0) return fail(ErrnoStatus("chmod", tmp, errno));
  // Small parts are gathered into one buffer; large ones are written as they are.
  constexpr size_t kGather = 64 * 1024;
  std::string buffer;
  auto write = [&](std::string_view part) -> Status {
    if (buffer.size() + part.size() <= kGather) {
      buffer.append(part);
      return Status::OK();
    }
    if (!buffer.empty()) {
      if (Status w = WriteAll(fd, buffer, tmp); !w.ok()) return w;
      buffer.clear();
    }
    if (part.size() >= kGather) return WriteAll(fd, part, tmp);
    buffer.append(part);
    return Status::OK();
  };
  if (s = produce(write); !s.ok()) return fail(s);
  if (!buffer.empty()) {
    if (s = WriteAll(fd, buffer, tmp); !s.ok()) return fail(s);
  }
  if (s = SyncFd(fd, tmp); !s.ok()) return fail(s);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(ErrnoStatus("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(Status::Error("rename " + tmp + " " + path + ": " + ErrnoText(err)));
  }
  // Make the rename itself durable. The new content is in place already, so a
  // file system that cannot sync directories does not turn this into a failure.
  SyncDir(ParentDir(path));
  return Status::OK();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  auto too_large = [&] {
    ::close(fd);
    return Status::Error(
        "read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes",
        Code::kInvalidArgument);
  };
  std::string out;
  struct stat st;
  // The size only allows an early refusal and a reservation; the loop below enforces the bound for
  // devices and for files that grow.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    ReserveLarge(&out, static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // One byte past the bound tells a file of exactly max_bytes from a larger one.
    const size_t room = max_bytes + 1 - out.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoStatus("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return too_large();
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

bool IsOwnPrivateDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Mode 0700 passes; 0750 fails, since 0750 & 077 is 050.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<std::string> OwnPrivateDir(const std::string& base, const std::string& name) {
  const std::string fixed = base + "/" + name;
  if (::mkdir(fixed.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoStatus("mkdir", fixed, errno);
  }
  if (IsOwnPrivateDir(fixed)) return fixed;
  std::string pattern = fixed + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return ErrnoStatus("mkdtemp", pattern, errno);
  return pattern;
}

bool IsOwnFileOrAbsent(const std::string& path) {
  struct stat st;
  // Only ENOENT counts as absent; a path that cannot be examined for another reason gives false.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace plovex
