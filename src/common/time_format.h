#pragma once
// Time texts used in data files, API answers and the log.
//
// Thread safety: pure functions (local-time conversions use localtime_r).

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "common/status.h"

namespace plovex {

using SystemTime = std::chrono::system_clock::time_point;

// UTC RFC 3339 with up to nine fractional digits, trailing zeros (and a bare ".")
// dropped: "2026-11-14T08:35:56.1234Z", "2026-11-14T08:35:56Z".
std::string FormatRFC3339Nano(SystemTime t);
// Whole seconds with the local numeric offset, "Z" at offset zero:
// "2026-11-14T09:35:56+01:00".
std::string FormatRFC3339Local(SystemTime t);
// Parses RFC 3339 with any number of fractional digits (up to 9) and "Z" or a
// numeric offset. Errors: "parsing time %q: ..." style text.
Result<SystemTime> ParseRFC3339(std::string_view text);
// "2026/11/14 08:35:56" in UTC (utc = true) or local time.
std::string FormatLogTime(SystemTime t, bool utc);
// The HTTP "Date" text, "Wed, 16 Dec 2026 09:48:30 GMT".
std::string FormatHttpDate(std::time_t t);
// FormatHttpDate of the current second, recomputed at most once a second per thread.
// The reference stays valid on this thread until its next call.
const std::string& CurrentHttpDate();

}  // namespace plovex
