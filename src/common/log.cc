#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "common/file_util.h"
#include "common/log_limiter.h"
#include "common/mutex.h"
#include "common/time_format.h"
#include "common/utf8.h"

namespace plovex::log {
namespace {

struct Logger {
  Mutex mu;
  int stderr_fd GUARDED_BY(mu) = STDERR_FILENO;
  int file_fd GUARDED_BY(mu) = -1;
  bool utc GUARDED_BY(mu) = false;
  std::string path GUARDED_BY(mu);  // "agent.log" once set up
  long long file_size GUARDED_BY(mu) = 0;
  Limits limits GUARDED_BY(mu);
  // Present while "agent.log" is open with a flood limit.
  std::optional<LineLimiter> limiter GUARDED_BY(mu);
  // Wakes the summary thread when a summary falls due earlier than it waits for.
  CondVar summary_due;
  bool summary_thread GUARDED_BY(mu) = false;
};

// Never destroyed, so threads may log during static destruction.
Logger& TheLogger() {
  // Initialisation of a local static is thread-safe, so threads that log at the same moment for
  // the first time still share one Logger.
  static Logger* logger = new Logger();
  return *logger;
}

// A write may take just part of the data, so the loop drops what was accepted and goes on with the
// rest.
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

// Works from the oldest file to the newest; the other way round, each rename would overwrite a
// generation before it had moved. Missing files make the calls fail harmlessly, as on the first
// rotation.
void RotateFiles(const std::string& path) {
  ::unlink((path + ".2").c_str());
  ::rename((path + ".1").c_str(), (path + ".2").c_str());
  ::rename(path.c_str(), (path + ".1").c_str());
}

int OpenLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void WriteLineLocked(Logger& logger, SystemTime now, std::string_view message)
    EXCLUSIVE_LOCKS_REQUIRED(logger.mu) {
  std::string line = FormatLogTime(now, logger.utc);
  line += ' ';
  line += message;
  // The line holds at least the timestamp and a blank here, so back() is valid even for an empty
  // message.
  if (line.back() != '\n') line += '\n';
  WriteAll(logger.stderr_fd, line);
  if (logger.file_fd < 0) return;
  const auto size = static_cast<long long>(line.size());
  // Tested before the new line is added, so a file may pass the limit by one line: with a limit of
  // 1000 and 990 bytes written, a 50-byte line still goes in, and the line after it rotates.
  if (logger.file_size > logger.limits.file_bytes) {
    ::close(logger.file_fd);
    RotateFiles(logger.path);
    logger.file_fd = OpenLog(logger.path);
    logger.file_size = 0;
    if (logger.file_fd < 0) return;
  }
  WriteAll(logger.file_fd, line);
  logger.file_size += size;
}

Stamp Now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }

// Writes the summaries of the windows ended by `now` (all of them when absent).
void WriteSummariesLocked(Logger& logger, std::optional<SteadyTime> now)
    EXCLUSIVE_LOCKS_REQUIRED(logger.mu) {
  if (!logger.limiter) return;
  if (now) {
    std::optional<SteadyTime> due = logger.limiter->NextSummary();
    if (!due || *now < *due) return;
  }
  const SystemTime wall = std::chrono::system_clock::now();
  for (const Summary& summary : logger.limiter->TakeEnded(now)) {
    WriteLineLocked(logger, wall, logger.limiter->SummaryText(summary, logger.utc));
  }
}

// The logger's one thread: writes each summary when its window ends, whether or not
// another line comes. Runs for the life of the process once started.
void SummaryLoop() {
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  for (;;) {
    std::optional<SteadyTime> due;
    if (logger.limiter) due = logger.limiter->NextSummary();
    if (!due) {
      logger.summary_due.Wait(&logger.mu);
    } else if (std::chrono::steady_clock::now() < *due) {
      logger.summary_due.WaitUntil(&logger.mu, *due);
    } else {
      WriteSummariesLocked(logger, std::chrono::steady_clock::now());
    }
  }
}

// The tail of one file, at most kTailReadBytes, without a first partial line.
std::vector<std::string> FileTail(const std::string& path) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st;
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    off_t start = std::max<off_t>(0, st.st_size - static_cast<off_t>(kTailReadBytes));
    data.resize(static_cast<size_t>(st.st_size - start));
    size_t got = 0;
    // Stops early when the file turns out shorter than fstat said; the buffer is then cut to what
    // was read.
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    // The read began inside the file, so everything up to the first line feed is dropped as a
    // possible fragment. Without any line feed nothing is left.
    if (start > 0) {
      size_t nl = data.find('\n');
      data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
    }
  }
  ::close(fd);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    lines.emplace_back(data, pos, nl - pos);
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

std::string BoundText(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  static constexpr std::string_view kCut = "\u2026";
  std::string out;
  out.reserve(std::min(text.size(), kMaxTextBytes) + kCut.size());
  for (size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    std::string_view unit = text.substr(i, r.length);
    if (r.code_point == '\n') {
      unit = "\\n";
    } else if (r.code_point == '\r') {
      unit = "\\r";
    } else if (r.code_point == utf8::kInvalid || (r.code_point < 0x20 && r.code_point != '\t') ||
               (r.code_point >= 0x7F && r.code_point <= 0x9F)) {
      unit = kReplacement;
    }
    if (out.size() + unit.size() > kMaxTextBytes) {
      out += kCut;
      break;
    }
    out += unit;
    i += r.length;
  }
  return out;
}

Result<std::function<void()>> SetupLogging(const std::string& directory, const Limits& limits) {
  Status s = MakeDirs(directory, 0700);
  if (!s.ok()) return s;
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "agent.log";

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > limits.file_bytes) RotateFiles(path);

  int fd = OpenLog(path);
  if (fd < 0) return ErrnoStatus("open", path, errno).Wrap("open log");
  long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;

  Logger& logger = TheLogger();
  {
    MutexLock lock(&logger.mu);
    if (logger.file_fd >= 0) ::close(logger.file_fd);
    logger.file_fd = fd;
    logger.file_size = size;
    logger.path = path;
    logger.limits = limits;
    logger.utc = true;
    logger.limiter.reset();
    if (limits.lines_per_window > 0 &&
        limits.window > std::chrono::steady_clock::duration::zero()) {
      logger.limiter.emplace(limits.lines_per_window, limits.window);
    }
  }
  std::function<void()> close_log = [fd] {
    Logger& l = TheLogger();
    MutexLock lock(&l.mu);
    WriteSummariesLocked(l, std::nullopt);
    if (l.file_fd == fd) {
      ::close(fd);
      l.file_fd = -1;
      l.path.clear();
      l.limiter.reset();
    }
  };
  return close_log;
}

void Write(std::string_view site, bool limited, std::string_view message) {
  const Stamp now = Now();
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  if (logger.limiter) {
    WriteSummariesLocked(logger, now.steady);
    switch (logger.limiter->Admit(site, limited, now)) {
      case LineLimiter::Verdict::kWrite:
        break;
      case LineLimiter::Verdict::kLeftOut:
        return;
      case LineLimiter::Verdict::kFirstLeftOut:
        if (!logger.summary_thread) {
          logger.summary_thread = true;
          std::thread(SummaryLoop).detach();
        }
        logger.summary_due.Signal();
        return;
    }
  }
  WriteLineLocked(logger, now.wall, message);
}

void WriteFatal(std::string_view message) {
  {
    Logger& logger = TheLogger();
    MutexLock lock(&logger.mu);
    WriteSummariesLocked(logger, std::nullopt);
    WriteLineLocked(logger, std::chrono::system_clock::now(), message);
  }
  std::_Exit(1);
}

std::vector<std::string> TailLines(size_t n) {
  std::string path;
  {
    Logger& logger = TheLogger();
    MutexLock lock(&logger.mu);
    // Copied under the lock so that the files can be read without holding up threads that log.
    path = logger.path;
  }
  if (path.empty() || n == 0) return {};
  std::vector<std::string> lines = FileTail(path);
  if (lines.size() < n) {
    std::vector<std::string> older = FileTail(path + ".1");
    // The previous file supplies just what is missing: for n = 10 with 4 current lines, its last 6
    // are put in front.
    size_t take = std::min(older.size(), n - lines.size());
    lines.insert(lines.begin(), older.end() - static_cast<ptrdiff_t>(take), older.end());
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  return lines;
}

void SetStderrForTesting(int fd) {
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  // A negative descriptor restores the real standard error; ResetForTesting leaves this setting
  // alone.
  logger.stderr_fd = fd >= 0 ? fd : STDERR_FILENO;
}

void ResetForTesting() {
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  if (logger.file_fd >= 0) ::close(logger.file_fd);
  logger.file_fd = -1;
  logger.utc = false;
  logger.path.clear();
  logger.file_size = 0;
  logger.limits = Limits();
  logger.limiter.reset();
}

}  // namespace plovex::log
