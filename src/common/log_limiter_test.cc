#include "common/log_limiter.h"

#include <gtest/gtest.h>

#include <map>

#include "common/log.h"

namespace plovex::log {
namespace {

using std::chrono::milliseconds;

struct Event {
  std::string site;
  int64_t at_ms;
  bool limited = true;
};

// `n` lines of `site`, `step_ms` apart from `from_ms`.
std::vector<Event> Lines(const std::string& site, int n, int64_t from_ms, int64_t step_ms,
                         bool limited = true) {
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) out.push_back({site, from_ms + i * step_ms, limited});
  return out;
}

std::vector<Event> Join(std::vector<std::vector<Event>> parts) {
  std::vector<Event> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
  return out;
}

struct Left {
  std::string site;
  int64_t left_out, first_ms, last_ms, written_at_ms;
  bool operator==(const Left&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Left& l) {
  return os << "{" << l.site << " " << l.left_out << " " << l.first_ms << ".." << l.last_ms << " @"
            << l.written_at_ms << "}";
}

struct Outcome {
  std::map<std::string, int> written;
  std::vector<Left> summaries;
};

// Runs `events` through a limiter with the agent's limits, taking the summaries as the
// logger's thread does: each when it falls due (or, with `late`, only at `end_ms`).
Outcome RunLines(const std::vector<Event>& events, int64_t end_ms, bool late) {
  const Limits limits;
  LineLimiter limiter(limits.lines_per_window, limits.window);
  const SteadyTime steady0{};
  const SystemTime wall0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  Outcome out;
  auto take_due = [&](int64_t now_ms) {
    std::optional<SteadyTime> due;
    while ((due = limiter.NextSummary()) && ms(*due - steady0) <= now_ms) {
      const int64_t at = late ? now_ms : ms(*due - steady0);
      for (const Summary& s : limiter.TakeEnded(steady0 + milliseconds(at))) {
        out.summaries.push_back({s.site, s.left_out, ms(s.first - wall0), ms(s.last - wall0), at});
      }
    }
  };
  for (const Event& e : events) {
    if (!late) take_due(e.at_ms);
    Stamp now{steady0 + milliseconds(e.at_ms), wall0 + milliseconds(e.at_ms)};
    if (limiter.Admit(e.site, e.limited, now) == LineLimiter::Verdict::kWrite) {
      ++out.written[e.site];
    }
  }
  take_due(end_ms);
  return out;
}

TEST(LineLimiterTest, LimitsACallSiteOnlyPastTheRate) {
  const std::string job = "job {} failed on {}: {}";
  const std::string failed = "halvane pull: claim failed ({} in a row): {}";
  const std::string recovered = "halvane pull: claim recovered after {} failure(s)";
  std::vector<Event> many_sites;
  std::map<std::string, int> each_once;
  for (int i = 0; i < 30; ++i) {
    many_sites.push_back({"site " + std::to_string(i), i * 100});
    each_once["site " + std::to_string(i)] = 1;
  }
  // A tenant that fails and recovers every 4 s: the failure line samples itself and is
  // flagged, the recovery line is not.
  std::vector<Event> flapping;
  for (int k = 0; k < 20; ++k) {
    flapping.push_back({failed, k * 4000, /*limited=*/false});
    flapping.push_back({recovered, k * 4000 + 2000});
  }
  // Every watched site busy once: a further site cannot be watched until their
  // windows end.
  std::vector<Event> crowded;
  for (size_t i = 0; i < LineLimiter::kMaxSites; ++i) {
    crowded.push_back({"quiet " + std::to_string(i), 0});
  }

  struct Case {
    const char* name;
    std::vector<Event> events;
    int64_t end_ms;
    bool late;
    std::map<std::string, int> written;
    std::vector<Left> summaries;
  } cases[] = {
      {"distinct call sites are all written", many_sites, 120'000, false, each_once, {}},
      {"one site past the rate: the first 10 written, a summary at the window's end",
       Lines(job, 25, 0, 1000),
       120'000,
       false,
       {{job, 10}},
       {{job, 15, 10'000, 24'000, 60'000}}},
      {"exactly 10 a minute is never limited",
       Lines(job, 100, 0, 6000),
       700'000,
       false,
       {{job, 100}},
       {}},
      {"after the summary the site writes again",
       Join({Lines(job, 12, 0, 1000), Lines(job, 3, 61'000, 1000)}),
       200'000,
       false,
       {{job, 13}},
       {{job, 2, 10'000, 11'000, 60'000}}},
      {"a window found ended by the next line keeps its summary",
       Join({Lines(job, 12, 0, 1000), Lines(job, 1, 70'000, 0)}),
       80'000,
       true,
       {{job, 11}},
       {{job, 2, 10'000, 11'000, 80'000}}},
      {"a flood of one site holds back no other site",
       Join({Lines("A {}", 200, 0, 100), Lines("B {}", 5, 50, 4000)}),
       100'000,
       false,
       {{"A {}", 10}, {"B {}", 5}},
       {{"A {}", 190, 1000, 19'900, 60'000}}},
      {"a flagged site is never limited",
       Lines("paired: client {} ({})", 40, 0, 100, /*limited=*/false),
       100'000,
       false,
       {{"paired: client {} ({})", 40}},
       {}},
      {"a flapping tenant: every first failure written, recoveries limited",
       flapping,
       200'000,
       false,
       {{failed, 20}, {recovered, 15}},
       {{recovered, 5, 42'000, 58'000, 62'000}}},
      {"too many sites: the next is written in full, then watched once room is made",
       Join({crowded, Lines("X {}", 20, 1000, 1000), Lines("Y {}", 20, 61'000, 100)}),
       200'000,
       false,
       [] {
         std::map<std::string, int> w;
         for (size_t i = 0; i < LineLimiter::kMaxSites; ++i) w["quiet " + std::to_string(i)] = 1;
         w["X {}"] = 20;
         w["Y {}"] = 10;
         return w;
       }(),
       {{"Y {}", 10, 62'000, 62'900, 121'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = RunLines(c.events, c.end_ms, c.late);
    EXPECT_EQ(got.written, c.written);
    EXPECT_EQ(got.summaries, c.summaries);
  }
}

TEST(LineLimiterTest, SummaryTexts) {
  const SystemTime t = std::chrono::sys_days{std::chrono::year{2026} / 11 / 14} +
                       std::chrono::hours(8) + std::chrono::minutes(35) + std::chrono::seconds(56);
  LineLimiter per_minute(10, std::chrono::minutes(1));
  LineLimiter per_two_seconds(3, std::chrono::seconds(2));
  EXPECT_EQ(
      per_minute.SummaryText({"job {} failed on {}: {}\n", 57, t, t + std::chrono::seconds(56)},
                             /*utc=*/true),
      "left out 57 lines like \"job {} failed on {}: {}\" between 2026/11/14 08:35:56 and "
      "2026/11/14 08:36:52 (more than 10 a minute)");
  EXPECT_EQ(per_two_seconds.SummaryText({"retry {}", 1, t, t}, /*utc=*/true),
            "left out 1 line like \"retry {}\" at 2026/11/14 08:35:56 (more than 3 in 2 s)");
}

}  // namespace
}  // namespace plovex::log
