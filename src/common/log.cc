/*
 * Writes timestamped lines to standard error and, once set up, to a size-limited file with two
 * older generations, and folds repeated lines. One process-wide Logger holds the state under its
 * mutex; functions ending in Locked expect the caller to hold it. Line reduces a message to its
 * kind: the first of a kind is written and opens a window, later ones are counted until a summary
 * replaces them. No timer runs, so an ended window is summed up by the next call of Line, by Fatal
 * or on closing.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "common/file_util.h"
#include "common/mutex.h"
#include "common/time_format.h"

namespace plovex::log {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Lines of one kind left out within the current window.
struct Repeat {
  // Fixed when the first line of the kind is written; repeats don't extend it.
  SteadyTime window_end;
  int64_t left_out = 0;
  // The latest message left out, without a timestamp. The summary quotes it, so it shows the
  // newest details, not the first.
  std::string last;
};

struct Logger {
  Mutex mu;
  int stderr_fd GUARDED_BY(mu) = STDERR_FILENO;
  int file_fd GUARDED_BY(mu) = -1;
  bool utc GUARDED_BY(mu) = false;
  std::string path GUARDED_BY(mu);  // "agent.log" once set up
  // Counted here as lines are written, which saves asking the system for the size before each
  // line.
  long long file_size GUARDED_BY(mu) = 0;
  Limits limits GUARDED_BY(mu);
  std::unordered_map<std::string, Repeat> repeats GUARDED_BY(mu);
  // The earliest window_end in `repeats`, or max when it is empty. It must be lowered with every
  // insertion, or FlushRepeatsLocked would return early and leave ended windows unreported.
  SteadyTime next_window_end GUARDED_BY(mu) = SteadyTime::max();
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

void WriteSummaryLocked(Logger& logger, SystemTime now, const Repeat& r)
    EXCLUSIVE_LOCKS_REQUIRED(logger.mu) {
  if (r.left_out == 0) return;
  // A single repeat is written as itself, since a summary would take a line too.
  if (r.left_out == 1) return WriteLineLocked(logger, now, r.last);
  // Line feeds at the end are removed so that the count stays on the same line. If "job 12 failed"
  // was written and jobs 13 and 14 followed, the result is "job 14 failed", then "repeated 2
  // times".
  std::string last = r.last;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  WriteLineLocked(logger, now, fmt::format("{} \u2026 repeated {} times", last, r.left_out));
}

// Writes the summaries of the windows that ended by `steady` (all of them when
// `all`) and forgets those kinds.
void FlushRepeatsLocked(Logger& logger, SystemTime now, SteadyTime steady, bool all)
    EXCLUSIVE_LOCKS_REQUIRED(logger.mu) {
  if (!all && steady < logger.next_window_end) return;
  // Rebuilt from the windows that stay open in the loop below; with none left it remains at max.
  logger.next_window_end = SteadyTime::max();
  for (auto it = logger.repeats.begin(); it != logger.repeats.end();) {
    if (all || it->second.window_end <= steady) {
      WriteSummaryLocked(logger, now, it->second);
      it = logger.repeats.erase(it);
    } else {
      logger.next_window_end = std::min(logger.next_window_end, it->second.window_end);
      ++it;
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

// Replaces each run of word characters that contains a digit by "#" and copies the rest, so lines
// that differ in numbers or ids share a kind: "job j-17 took 2.5s: ok" becomes "job # took #: ok".
std::string LineKind(std::string_view message) {
  auto word_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-' || c == '.';
  };
  std::string kind;
  kind.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    if (!word_char(message[i])) {
      kind += message[i++];
      continue;
    }
    size_t end = i;
    bool digit = false;
    while (end < message.size() && word_char(message[end])) {
      digit |= message[end] >= '0' && message[end] <= '9';
      ++end;
    }
    if (digit) {
      kind += '#';
    } else {
      kind.append(message, i, end - i);
    }
    i = end;
  }
  return kind;
}

Result<std::function<void()>> SetupLogging(const std::string& directory, const Limits& limits) {
  Status s = MakeDirs(directory, 0700);
  if (!s.ok()) return s;
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "agent.log";

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > limits.file_bytes) RotateFiles(path);

  // Opened before the Logger is touched, so a failure leaves the current logging as it was.
  int fd = OpenLog(path);
  if (fd < 0) return ErrnoStatus("open", path, errno).Wrap("open log");
  // The file is appended to and may already hold lines, so the count has to start from its present
  // size.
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
  }
  std::function<void()> close_log = [fd] {
    Logger& l = TheLogger();
    MutexLock lock(&l.mu);
    // Open windows are summed up while the file is still in place; afterwards their counts would
    // miss it.
    FlushRepeatsLocked(l, std::chrono::system_clock::now(), std::chrono::steady_clock::now(),
                       /*all=*/true);
    if (l.file_fd == fd) {
      ::close(fd);
      l.file_fd = -1;
      l.path.clear();
    }
  };
  return close_log;
}

void Line(std::string_view message) {
  // The system clock supplies the printed time, the steady clock measures windows, so setting the
  // computer's clock neither stretches nor cuts them.
  auto now = std::chrono::system_clock::now();
  auto steady = std::chrono::steady_clock::now();
  Logger& logger = TheLogger();
  MutexLock lock(&logger.mu);
  // Repeats are folded in the agent's own log only: before set-up (and in tests that
  // capture standard error) every line is written.
  if (!logger.path.empty() && logger.limits.repeat_window > std::chrono::steady_clock::duration{}) {
    // Must come before the lookup: an ended window of this same kind is then summed up and
    // forgotten, and the message below opens a new one instead of being counted in the old.
    FlushRepeatsLocked(logger, now, steady, /*all=*/false);
    std::string kind = LineKind(message);
    auto it = logger.repeats.find(kind);
    if (it != logger.repeats.end()) {
      ++it->second.left_out;
      it->second.last.assign(message);
      return;
    }
    // Bounds the table. When it is full, a new kind is written unfolded each time it appears.
    if (logger.repeats.size() < kMaxRepeatKinds) {
      SteadyTime end = steady + logger.limits.repeat_window;
      logger.repeats.emplace(std::move(kind), Repeat{end, 0, {}});
      logger.next_window_end = std::min(logger.next_window_end, end);
    }
  }
  WriteLineLocked(logger, now, message);
}

void Fatal(std::string_view message) {
  {
    Logger& logger = TheLogger();
    MutexLock lock(&logger.mu);
    // Pending summaries go first, so the fatal message is the last line written here.
    FlushRepeatsLocked(logger, std::chrono::system_clock::now(), std::chrono::steady_clock::now(),
                       /*all=*/true);
    WriteLineLocked(logger, std::chrono::system_clock::now(), message);
  }
  // Ends the process without running destructors or atexit handlers, which other threads might
  // still depend on.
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
  logger.repeats.clear();
  logger.next_window_end = SteadyTime::max();
}

}  // namespace plovex::log
