#pragma once
// The process-wide logger.
//
// Every line goes to standard error and, after SetupLogging, to "agent.log" in the
// data directory. A line is "YYYY/MM/DD HH:MM:SS message\n": UTC once SetupLogging
// has run, local time before (the "service" subcommand, a missing home directory).
// A newline is added unless the message ends with one. No levels, no prefixes.
// Lines from concurrent threads never interleave. Write errors are ignored.
//
// SetupLogging(dir, limits): creates `dir` (0700), rotates "agent.log" when it is
// strictly larger than `limits.file_bytes` (.2 removed, .1 -> .2, agent.log -> .1;
// each step's error ignored), opens "agent.log" for appending (0600 when created) and
// returns the close operation. Errors: the directory creation error unchanged, or
// "open log: <errno text form>".
//
// While the file is open:
// - Size bound: a line written while "agent.log" is larger than `limits.file_bytes`
//   first rotates the files the same way, so each file passes the bound by at most
//   one line and the three files together stay near three times the bound. When the
//   new file cannot be opened, lines go to standard error only.
// - Repeats: lines of the same kind (the same text once every word holding a digit,
//   such as an id, a count or an address, is left out; see LineKind) are written once
//   per `limits.repeat_window`: the first is written, the following ones within the
//   window are counted, and when the window has passed (checked at the next line and
//   at close) one summary line "<the last such line> … repeated N times" says how
//   many were left out (a single left-out line is written as it is). A zero window
//   writes every line. At most kMaxRepeatKinds kinds are watched at a time; lines of
//   further kinds are written in full.
//
// TailLines(n): the last `n` lines of the log files ("agent.log", then "agent.log.1"
// when the current file holds fewer), oldest first, each without its newline; empty
// before SetupLogging. Reads at most kTailReadBytes of each file (blocking file I/O).
//
// Fatal writes the line and exits the process with status 1; only the entry point
// calls it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/status.h"

namespace plovex::log {

inline constexpr long long kRotateBytes = 5'242'880;
inline constexpr size_t kMaxRepeatKinds = 256;
inline constexpr size_t kTailReadBytes = 1 << 20;

struct Limits {
  long long file_bytes = kRotateBytes;
  std::chrono::steady_clock::duration repeat_window = std::chrono::minutes(1);
};

Result<std::function<void()>> SetupLogging(const std::string& directory,
                                           const Limits& limits = Limits());

void Line(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

std::vector<std::string> TailLines(size_t n);

// The kind of a message for the repeat rule: each run of letters, digits, '_', '-',
// '.' that holds a digit becomes "#" ("job 3f2a failed (2 in a row)" -> "job # failed
// (# in a row)").
std::string LineKind(std::string_view message);

// For tests: send lines to this file descriptor instead of standard error (-1 resets).
void SetStderrForTesting(int fd);
// For tests: back to the state before SetupLogging (file closed, local time).
void ResetForTesting();

}  // namespace plovex::log
