#pragma once
// The log's rule against floods: it keeps one busy call site from burying the lines of
// the others, and never hides a line that says something new.
//
// A call site is named by the constant text of its lines (the format text). Each site
// may write `lines_per_window` lines in a window of `window`, which opens at the site's
// first line: those lines are always written. Further lines of the site within the
// window are left out and counted. Once the window has ended, one summary tells how
// many lines of that site were left out and the times of the first and the last of
// them (TakeEnded); the site's next line opens a new window and is written again. The
// lines of other sites are never held back, and no line waits: it is written at once
// or left out.
//
// At most kMaxSites sites are watched at once (sites whose window ended without a line
// left out make room); the lines of further sites are all written.
//
// Thread safety: none; the logger calls it under its own lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time_format.h"

namespace plovex::log {

using SteadyTime = std::chrono::steady_clock::time_point;

// The moment of a line on both clocks: windows run on the steady clock, summaries
// name wall-clock times.
struct Stamp {
  SteadyTime steady;
  SystemTime wall;
};

// The lines of one site left out within one window.
struct Summary {
  std::string site;
  int64_t left_out = 0;
  SystemTime first;  // the first line left out
  SystemTime last;   // the last line left out
};

class LineLimiter {
 public:
  static constexpr size_t kMaxSites = 256;

  enum class Verdict {
    kWrite,         // write the line
    kLeftOut,       // leave it out; it is counted
    kFirstLeftOut,  // leave it out, the first of its window: a summary is now due
  };

  // `lines_per_window` and `window` above 0.
  LineLimiter(int lines_per_window, std::chrono::steady_clock::duration window);

  // A line of `site` at `now`; a site that is not `limited` (flagged by its caller)
  // always writes and is not watched.
  Verdict Admit(std::string_view site, bool limited, const Stamp& now);

  // The summaries of the windows that ended by `now` (every one when `now` is
  // absent, as at close), oldest window first; those sites start afresh.
  std::vector<Summary> TakeEnded(std::optional<SteadyTime> now);

  // When the next summary is due: the earliest end of a window with a line left out.
  std::optional<SteadyTime> NextSummary() const { return next_summary_; }

  // The summary line: `left out 57 lines like "job {} failed on {}: {}" between
  // 2026/11/14 08:35:56 and 2026/11/14 08:36:52 (more than 10 a minute)`, times in UTC
  // or local time as the log's lines.
  std::string SummaryText(const Summary& summary, bool utc) const;

 private:
  struct Site {
    SteadyTime window_end;
    int written = 0;
    Summary left;  // left.left_out == 0 while nothing was left out
  };
  struct TextHash {
    using is_transparent = void;  // NOLINT(readability-identifier-naming): the standard's name
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  void ForgetQuietSites(SteadyTime now);

  // Constant after construction.
  const int lines_per_window_;
  const std::chrono::steady_clock::duration window_;

  std::unordered_map<std::string, Site, TextHash, std::equal_to<>> sites_;
  std::vector<Summary> ended_;  // windows found ended by Admit, for the next TakeEnded
  std::optional<SteadyTime> next_summary_;
};

}  // namespace plovex::log
