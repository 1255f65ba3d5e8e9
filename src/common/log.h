#pragma once
// The process-wide logger.
//
// Every line goes to standard error and, after SetupLogging, to "agent.log" in the
// data directory. A line is "YYYY/MM/DD HH:MM:SS message\n": UTC once SetupLogging
// has run, local time before (the "service" subcommand, a missing home directory).
// A newline is added unless the message ends with one. No levels, no prefixes.
// Lines from concurrent threads never interleave. Write errors are ignored.
//
// SetupLogging(dir): creates `dir` (0700), rotates "agent.log" when it is strictly
// larger than 5,242,880 bytes (.2 removed, .1 -> .2, agent.log -> .1; each step's
// error ignored), opens "agent.log" for appending (0600 when created) and returns
// the close operation. Errors: the directory creation error unchanged, or
// "open log: <errno text form>".
//
// Fatal writes the line and exits the process with status 1; only the entry point
// calls it.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/status.h"

namespace plovex::log {

inline constexpr long long kRotateBytes = 5'242'880;

Result<std::function<void()>> SetupLogging(const std::string& directory);

void Line(std::string_view message);
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// For tests: send lines to this file descriptor instead of standard error (-1 resets).
void SetStderrForTesting(int fd);
// For tests: back to the state before SetupLogging (file closed, local time).
void ResetForTesting();

}  // namespace plovex::log
