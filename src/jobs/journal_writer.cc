#include "jobs/journal_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/crc32.h"
#include "common/file_util.h"

namespace plovex::jobs::journal {

std::string Header(uint32_t crc, uint64_t size) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %08x %llu\n", kMagic.data(), crc,
                static_cast<unsigned long long>(size));
  return buf;
}

Result<std::unique_ptr<File>> File::Create(const std::string& path, std::string_view header) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  std::unique_ptr<File> file(new File(fd, path));
  // A journal left with another mode becomes private again.
  if (::fchmod(fd, 0600) != 0) return ErrnoStatus("chmod", path, errno);
  if (Status s = file->Append(header); !s.ok()) return s;
  if (Status s = file->Sync(); !s.ok()) return s;
  return file;
}

Result<std::unique_ptr<File>> File::OpenForAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  std::unique_ptr<File> file(new File(fd, path));
  if (::lseek(fd, 0, SEEK_END) < 0) return ErrnoStatus("seek", path, errno);
  return file;
}

File::~File() { ::close(fd_); }

Status File::Append(std::string_view data) { return WriteAll(fd_, data, path_); }

Status File::Sync() { return SyncFd(fd_, path_); }

namespace {

// Gathered bytes are written out past this size; a part this large is written as it
// is.
constexpr size_t kGather = 64 * 1024;

}  // namespace

Writer::Writer(Sink* dest, uint64_t length) : dest_(dest), length_(length) {}

Status Writer::Put(std::string_view data) {
  if (!failed_.ok()) return failed_;
  length_ += data.size();
  if (gathered_.size() + data.size() <= kGather) {
    gathered_.append(data);
    return Status::OK();
  }
  if (!gathered_.empty()) {
    failed_ = dest_->Append(gathered_);
    gathered_.clear();
    if (!failed_.ok()) return failed_;
  }
  if (data.size() >= kGather) {
    failed_ = dest_->Append(data);
  } else {
    gathered_.append(data);
  }
  return failed_;
}

Status Writer::AddRecord(RecordType type, const std::vector<std::string_view>& body) {
  uint32_t crc = 0;
  uint64_t size = 0;
  for (std::string_view part : body) {
    crc = Crc32(part, crc);
    size += part.size();
  }
  char line[kMaxRecordLine];
  std::snprintf(line, sizeof line, "%c %llu %08x\n", static_cast<char>(type),
                static_cast<unsigned long long>(size), crc);
  Status s = Put(line);
  for (std::string_view part : body) {
    if (s.ok()) s = Put(part);
  }
  if (s.ok()) s = Put("\n");
  return s;
}

Status Writer::Sync() {
  if (!failed_.ok()) return failed_;
  if (!gathered_.empty()) {
    failed_ = dest_->Append(gathered_);
    gathered_.clear();
  }
  if (failed_.ok()) failed_ = dest_->Sync();
  return failed_;
}

}  // namespace plovex::jobs::journal
