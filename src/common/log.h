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
// - Floods: a call site (the format text of Printf, the text of Line) writes at most
//   `limits.lines_per_window` lines per `limits.window` (10 a minute); the first ones
//   are always written, the rest of that window are left out and counted, and as soon
//   as the window has ended one summary line says how many were left out and between
//   which times (see LineLimiter; written by a thread of the logger, so it never waits
//   for another line, and at close). No line waits: each is written at once or left
//   out and counted, and one site's lines never hold back another's. Call sites passed
//   kNeverLimited (pairing, settings, enrollment, tenant configuration, lines that already sample
//   themselves) are always written. `lines_per_window` or `window` 0 writes every line. Lines
//   before SetupLogging, and after close, are all written.
//
// Texts in lines: every text argument of Printf and Fatal (an id, an address, a
// peer's error text) appears as BoundText makes it: at most kMaxTextBytes, cut
// between two UTF-8 sequences and marked with "…", line breaks written as \n and \r,
// tabs kept, other control characters and invalid bytes as U+FFFD. The format text is the
// program's own and written as it is; Line takes only constant text.
//
// TailLines(n): the last `n` lines of the log files ("agent.log", then "agent.log.1"
// when the current file holds fewer), oldest first, each without its newline; empty
// before SetupLogging. Reads at most kTailReadBytes of each file (blocking file I/O).
//
// Fatal writes the summaries due, then the line, and exits the process with status 1;
// only the entry point calls it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/status.h"

namespace plovex::log {

inline constexpr long long kRotateBytes = 5'242'880;
inline constexpr size_t kTailReadBytes = 1 << 20;
inline constexpr size_t kMaxTextBytes = 200;

struct Limits {
  long long file_bytes = kRotateBytes;
  int lines_per_window = 10;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
};

// Marks a call site whose every line is written.
struct NeverLimited {};
inline constexpr NeverLimited kNeverLimited;

Result<std::function<void()>> SetupLogging(const std::string& directory,
                                           const Limits& limits = Limits());

// The form of an outside text in a log line (see above).
std::string BoundText(std::string_view text);

// One line of the call site `site`, `limited` unless flagged kNeverLimited.
void Write(std::string_view site, bool limited, std::string_view message);
[[noreturn]] void WriteFatal(std::string_view message);

namespace internal {

template <typename T>
decltype(auto) Bounded(const T& arg) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return BoundText(std::string_view(arg));
  } else {
    return (arg);
  }
}

template <typename... Args>
std::string FormatArgs(fmt::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

template <typename... Args>
std::string Format(fmt::format_string<Args...> format, const Args&... args) {
  return FormatArgs(fmt::string_view(format), Bounded(args)...);
}

inline std::string_view SiteOf(fmt::string_view format) { return {format.data(), format.size()}; }

}  // namespace internal

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(internal::SiteOf(fmt::string_view(format)), /*limited=*/true,
        internal::Format<Args...>(format, args...));
}

template <typename... Args>
void Printf(NeverLimited, fmt::format_string<Args...> format, Args&&... args) {
  Write(internal::SiteOf(fmt::string_view(format)), /*limited=*/false,
        internal::Format<Args...>(format, args...));
}

// A constant line ("{" and "}" written twice, as in a format text).
inline void Line(fmt::format_string<> text) { Printf(text); }

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  WriteFatal(internal::Format<Args...>(format, args...));
}

std::vector<std::string> TailLines(size_t n);

// For tests: send lines to this file descriptor instead of standard error (-1 resets).
void SetStderrForTesting(int fd);
// For tests: back to the state before SetupLogging (file closed, local time).
void ResetForTesting();

}  // namespace plovex::log
