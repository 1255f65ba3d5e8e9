/*
 * Converts between time points and the texts used for data, logs and HTTP. The formatters first
 * split a time into whole seconds and a non-negative rest, then fill one shared date pattern in
 * UTC or local time. The parser consumes its input from the left, checks the ranges of the fields
 * and only then does the arithmetic, so that an unrepresentable time becomes an error. The HTTP
 * date is cached per thread and needs no lock.
 */
#include "common/time_format.h"

#include <cstdio>
#include <ctime>

#include "common/strings.h"

namespace plovex {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  time_t secs;
  long nanos;  // 0 .. 999'999'999
};

// Rounds towards the past, so that nanos is not negative before 1970. Integer division rounds
// towards zero: for -1 ns it gives 0 seconds and a rest of -1, which is corrected to -1 seconds
// and 999999999 ns.
Split SplitTime(SystemTime t) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {static_cast<time_t>(secs), static_cast<long>(rem)};
}

std::string DateTime(const struct tm& tm, const char* format) {
  char buf[96];
  // The six numbers are passed in this fixed order, so a format must have six int conversions in
  // the same order. tm_year counts from 1900 and tm_mon from 0.
  std::snprintf(buf, sizeof buf, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

// Appears only in error texts; the parser does not read it.
constexpr char kLayout[] = "2006-01-02T15:04:05Z07:00";

}  // namespace

std::string FormatRFC3339Nano(SystemTime t) {
  Split s = SplitTime(t);
  struct tm tm {};
  gmtime_r(&s.secs, &tm);
  std::string out = DateTime(tm, "%04d-%02d-%02dT%02d:%02d:%02d");
  if (s.nanos != 0) {
    char frac[32];
    // Padding to nine digits keeps leading zeros: 5000000 ns gives ".005000000", then ".005". As
    // nanos is not zero here, the trimming stops at a digit before it reaches the point.
    std::snprintf(frac, sizeof frac, ".%09ld", s.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return out;
}

std::string FormatRFC3339Local(SystemTime t) {
  Split s = SplitTime(t);
  struct tm tm {};
  localtime_r(&s.secs, &tm);
  std::string out = DateTime(tm, "%04d-%02d-%02dT%02d:%02d:%02d");
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that hours and minutes come from a positive number: -12600 gives
  // "-03:30".
  if (off < 0) off = -off;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(off / 3600),
                static_cast<int>((off / 60) % 60));
  return out + buf;
}

std::string FormatLogTime(SystemTime t, bool utc) {
  Split s = SplitTime(t);
  struct tm tm {};
  if (utc) {
    gmtime_r(&s.secs, &tm);
  } else {
    localtime_r(&s.secs, &tm);
  }
  return DateTime(tm, "%04d/%02d/%02d %02d:%02d:%02d");
}

Result<SystemTime> ParseRFC3339(std::string_view text) {
  const std::string quoted = Quote(text);
  std::string_view rest = text;
  // rest is captured by reference, so the error quotes what was still unread at the point of
  // failure.
  auto cannot = [&](std::string_view elem) {
    return Status::Error("parsing time " + quoted + " as \"" + kLayout + "\": cannot parse " +
                             Quote(rest) + " as " + Quote(elem),
                         Code::kInvalidArgument);
  };
  auto out_of_range = [&](std::string_view what) {
    return Status::Error("parsing time " + quoted + ": " + std::string(what) + " out of range",
                         Code::kInvalidArgument);
  };
  // Reads exactly `width` digits.
  auto number = [&](int width, int* out) {
    // On failure nothing is consumed, and the error shows the field from its first character.
    if (rest.size() < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = rest[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    rest.remove_prefix(width);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!number(4, &year)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!number(2, &month)) return cannot("01");
  if (!literal('-')) return cannot("-");
  if (!number(2, &day)) return cannot("02");
  if (!literal('T')) return cannot("T");
  if (!number(2, &hour)) return cannot("15");
  if (!literal(':')) return cannot(":");
  if (!number(2, &minute)) return cannot("04");
  if (!literal(':')) return cannot(":");
  if (!number(2, &second)) return cannot("05");
  long nanos = 0;
  // The separator is taken only when a digit follows. In "05.Z" the point stays unread and the
  // zone check below reports it.
  if (!rest.empty() && (rest[0] == '.' || rest[0] == ',') && rest.size() > 1 && rest[1] >= '0' &&
      rest[1] <= '9') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Digits after the ninth are consumed but ignored, which cuts the fraction off without
      // rounding.
      if (digits < 9) {
        nanos = nanos * 10 + (rest[0] - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".5" is multiplied by ten eight times and gives
    // 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    int sign = rest[0] == '-' ? -1 : 1;
    std::string_view at = rest;
    rest.remove_prefix(1);
    int oh, om;
    if (!number(2, &oh) || !literal(':') || !number(2, &om)) {
      // Puts the sign and any digits already read back, so the error quotes the whole offset.
      rest = at;
      return cannot("Z07:00");
    }
    if (oh > 23 || om > 59) return out_of_range("time zone offset");
    // Seconds east of UTC: "+01:00" gives 3600, which is subtracted below to reach UTC.
    offset = sign * (oh * 3600L + om * 60L);
  } else {
    return cannot("Z07:00");
  }
  if (!rest.empty()) {
    return Status::Error("parsing time " + quoted + ": extra text: " + Quote(rest),
                         Code::kInvalidArgument);
  }

  // These checks wait until the whole text has been read, so a malformed tail is reported before a
  // month of 13.
  if (month < 1 || month > 12) return out_of_range("month");
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // ok() knows month lengths and leap years, so 30 February is refused.
  if (day < 1 || !ymd.ok()) return out_of_range("day");
  if (hour > 23) return out_of_range("hour");
  if (minute > 59) return out_of_range("minute");
  // A leap second written as 60 is refused too.
  if (second > 59) return out_of_range("second");

  // Computed in seconds first: SystemTime counts nanoseconds, which reach only about
  // 292 years either side of 1970, and a time beyond that is refused, not wrapped.
  const seconds total =
      std::chrono::duration_cast<seconds>(std::chrono::sys_days(ymd).time_since_epoch()) +
      std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second) - seconds(offset);
  // The one-second margin leaves room for the fraction added below, which is less than a second.
  constexpr seconds kLimit =
      std::chrono::duration_cast<seconds>(SystemTime::duration::max()) - seconds(1);
  if (total > kLimit || total < -kLimit) return out_of_range("year");
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(total) + nanoseconds(nanos));
}

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // %a and %b follow the process locale, so the English names depend on the time locale being "C"
  // or an English one.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const std::string& CurrentHttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  // Tests for a different second, not a later one, so a clock that is set back also refreshes the
  // text.
  if (now != cached_second) {
    cached = FormatHttpDate(now);
    cached_second = now;
  }
  return cached;
}

}  // namespace plovex
