#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/file_util.h"
#include "common/mutex.h"
#include "common/time_format.h"

namespace plovex::log {
namespace {

struct Logger {
  Mutex mu;
  int stderr_fd GUARDED_BY(mu) = STDERR_FILENO;
  int file_fd GUARDED_BY(mu) = -1;
  bool utc GUARDED_BY(mu) = false;
};

// Never destroyed, so threads may log during static destruction.
Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::function<void()>> SetupLogging(const std::string& directory) {
  Status s = MakeDirs(directory, 0700);
  if (!s.ok()) return s;
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "agent.log";

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateBytes) {
    ::unlink((path + ".2").c_str());
    ::rename((path + ".1").c_str(), (path + ".2").c_str());
    ::rename(path.c_str(), (path + ".1").c_str());
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("open", path, errno).Wrap("open log");

  Logger& logger = TheLogger();
  {
    MutexLock lock(&logger.mu);
    if (logger.file_fd >= 0) ::close(logger.file_fd);
    logger.file_fd = fd;
    logger.utc = true;
  }
  std::function<void()> close_log = [fd] {
    Logger& l = TheLogger();
    MutexLock lock(&l.mu);
    if (l.file_fd == fd) {
      ::close(fd);
      l.file_fd = -1;
    }
  };
  return close_log;
}

void Line(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  std::string line = FormatLogTime(now, logger.utc);
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  WriteAll(logger.stderr_fd, line);
  if (logger.file_fd >= 0) WriteAll(logger.file_fd, line);
}

void Fatal(std::string_view message) {
  Line(message);
  std::_Exit(1);
}

void SetStderrForTesting(int fd) {
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  logger.stderr_fd = fd >= 0 ? fd : STDERR_FILENO;
}

void ResetForTesting() {
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  if (logger.file_fd >= 0) ::close(logger.file_fd);
  logger.file_fd = -1;
  logger.utc = false;
}

}  // namespace plovex::log
