/*
 * Checks the time formatters and the RFC 3339 parser against fixed instants whose texts were
 * worked out beforehand. Most cases derive from kBase, so a formatting case and a parsing case can
 * be compared by eye. Local-time cases hold a ScopedTz in an inner block, which puts the zone back
 * before the next block picks another. The parser cases cover accepted texts, exact error messages
 * and the edges of the representable range.
 */
#include "common/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace plovex {
namespace {

using namespace std::chrono;

// 2026-11-14T08:35:56Z
const SystemTime kBase = SystemTime(seconds(1794645356));

// Sets TZ for the test's duration and restores it afterwards.
class ScopedTz {
 public:
  // The old value is copied into a string because the pointer from getenv may dangle once setenv
  // runs. tzset makes the C library take up the new zone.
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The fraction ends at its last non-zero digit: 123400000 ns gives .1234, and a whole second has
// no fraction at all. One nanosecond before the epoch must borrow from the seconds, giving
// 23:59:59.999999999 and not a negative fraction.
TEST(TimeFormatTest, RFC3339NanoDropsTrailingZeros) {
  struct Case {
    SystemTime t;
    const char* want;
  } cases[] = {
      {kBase, "2026-11-14T08:35:56Z"},
      {kBase + nanoseconds(123400000), "2026-11-14T08:35:56.1234Z"},
      {kBase + nanoseconds(1), "2026-11-14T08:35:56.000000001Z"},
      {kBase + milliseconds(500), "2026-11-14T08:35:56.5Z"},
      {SystemTime(seconds(0)) - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(time_point_cast<SystemTime::duration>(c.t)), c.want);
  }
}

TEST(TimeFormatTest, LocalOffset) {
  {
    // POSIX zone strings count hours west of UTC, so -1 means UTC+1. Mid-November lies after the
    // October switch, so standard time applies: 08:35:56 becomes 09:35:56. The extra 900 ms are
    // cut off, not rounded up.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatRFC3339Local(kBase + milliseconds(900)), "2026-11-14T09:35:56+01:00");
    EXPECT_EQ(FormatLogTime(kBase, false), "2026/11/14 09:35:56");
  }
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(FormatRFC3339Local(kBase), "2026-11-14T08:35:56Z");
  }
  {
    // Here 3:30 west gives 08:35:56 - 3:30 = 05:05:56. The log time with true stays in UTC in
    // spite of this zone.
    ScopedTz tz("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339Local(kBase), "2026-11-14T05:05:56-03:30");
    EXPECT_EQ(FormatLogTime(kBase, true), "2026/11/14 08:35:56");
  }
}

TEST(TimeFormatTest, ParseRoundTripsAndOffsets) {
  struct Case {
    const char* text;
    SystemTime want;
  } cases[] = {
      {"2026-11-14T08:35:56Z", kBase},
      {"2026-11-14T08:35:56.1234Z", kBase + nanoseconds(123400000)},
      {"2026-11-14T09:35:56+01:00", kBase},
      {"2026-11-14T05:05:56.000000001-03:30", kBase + nanoseconds(1)},
  };
  for (const auto& c : cases) {
    Result<SystemTime> r = ParseRFC3339(c.text);
    // Stops the test before *r is read from a failed result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  auto now = time_point_cast<SystemTime::duration>(system_clock::now());
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(now)), now);
}

// Syntax errors quote the layout and the text left at the point of failure, while range errors
// name just the field. 2026 is no leap year, so its 29 February is rejected.
TEST(TimeFormatTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-11-14 08:35:56Z",
       R"(parsing time "2026-11-14 08:35:56Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 08:35:56Z" as "T")"},
      {"2026-11-14T08:35:56",
       R"(parsing time "2026-11-14T08:35:56" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-13-14T08:35:56Z", R"(parsing time "2026-13-14T08:35:56Z": month out of range)"},
      {"2026-02-29T08:35:56Z", R"(parsing time "2026-02-29T08:35:56Z": day out of range)"},
      {"2026-11-14T08:35:56Zx", R"(parsing time "2026-11-14T08:35:56Zx": extra text: "x")"},
      // Beyond what nanoseconds since 1970 can count (found by the jobs.json fuzzer:
      // the conversion overflowed).
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": year out of range)"},
      {"2262-04-12T00:00:00Z", R"(parsing time "2262-04-12T00:00:00Z": year out of range)"},
      {"1677-09-21T00:00:00Z", R"(parsing time "1677-09-21T00:00:00Z": year out of range)"},
  };
  for (const auto& c : cases) {
    Result<SystemTime> r = ParseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.want);
  }
  // A signed 64-bit count of nanoseconds ends at 2262-04-11T23:47:16 and starts at
  // 1677-09-21T00:12:43. Midnight on 11 April 2262 therefore fits, and midnight on 21 September
  // 1677 does not.
  EXPECT_TRUE(ParseRFC3339("2028-02-29T00:00:00Z").ok());
  EXPECT_TRUE(ParseRFC3339("2262-04-11T00:00:00Z").ok());
  EXPECT_TRUE(ParseRFC3339("1677-09-22T00:00:00Z").ok());
}

TEST(TimeFormatTest, HttpDate) {
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(1797414510), "Wed, 16 Dec 2026 09:48:30 GMT");
  EXPECT_EQ(CurrentHttpDate().size(), 29u);
}

}  // namespace
}  // namespace plovex
