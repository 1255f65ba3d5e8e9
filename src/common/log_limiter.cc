#include "common/log_limiter.h"

#include <algorithm>

#include <fmt/format.h>

namespace plovex::log {

LineLimiter::LineLimiter(int lines_per_window, std::chrono::steady_clock::duration window)
    : lines_per_window_(lines_per_window), window_(window) {}

void LineLimiter::ForgetQuietSites(SteadyTime now) {
  std::erase_if(sites_, [now](const auto& entry) {
    return entry.second.window_end <= now && entry.second.left.left_out == 0;
  });
}

LineLimiter::Verdict LineLimiter::Admit(std::string_view site, bool limited, const Stamp& now) {
  if (!limited) return Verdict::kWrite;
  auto it = sites_.find(site);
  if (it == sites_.end()) {
    if (sites_.size() >= kMaxSites) ForgetQuietSites(now.steady);
    if (sites_.size() >= kMaxSites) return Verdict::kWrite;
    it = sites_.emplace(std::string(site), Site{now.steady + window_, 0, {}}).first;
  } else if (now.steady >= it->second.window_end) {
    // Kept for the next TakeEnded, which the logger has not called since the window
    // ended.
    if (it->second.left.left_out > 0) ended_.push_back(std::move(it->second.left));
    it->second = Site{now.steady + window_, 0, {}};
  }
  Site& s = it->second;
  if (s.written < lines_per_window_) {
    ++s.written;
    return Verdict::kWrite;
  }
  s.left.last = now.wall;
  if (s.left.left_out++ > 0) return Verdict::kLeftOut;
  s.left.site = it->first;
  s.left.first = now.wall;
  if (!next_summary_ || s.window_end < *next_summary_) next_summary_ = s.window_end;
  return Verdict::kFirstLeftOut;
}

std::vector<Summary> LineLimiter::TakeEnded(std::optional<SteadyTime> now) {
  std::vector<Summary> out = std::move(ended_);
  ended_.clear();
  next_summary_.reset();
  for (auto it = sites_.begin(); it != sites_.end();) {
    Site& s = it->second;
    if (!now || s.window_end <= *now) {
      if (s.left.left_out > 0) out.push_back(std::move(s.left));
      it = sites_.erase(it);
      continue;
    }
    if (s.left.left_out > 0 && (!next_summary_ || s.window_end < *next_summary_)) {
      next_summary_ = s.window_end;
    }
    ++it;
  }
  std::sort(out.begin(), out.end(),
            [](const Summary& a, const Summary& b) { return a.first < b.first; });
  return out;
}

std::string LineLimiter::SummaryText(const Summary& summary, bool utc) const {
  std::string_view site = summary.site;
  while (!site.empty() && site.back() == '\n') site.remove_suffix(1);
  std::string rate;
  if (window_ == std::chrono::minutes(1)) {
    rate = "a minute";
  } else if (window_ % std::chrono::seconds(1) == std::chrono::steady_clock::duration::zero()) {
    rate =
        fmt::format("in {} s", std::chrono::duration_cast<std::chrono::seconds>(window_).count());
  } else {
    rate = fmt::format("in {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(window_).count());
  }
  const std::string first = FormatLogTime(summary.first, utc);
  if (summary.left_out == 1) {
    return fmt::format("left out 1 line like \"{}\" at {} (more than {} {})", site, first,
                       lines_per_window_, rate);
  }
  return fmt::format("left out {} lines like \"{}\" between {} and {} (more than {} {})",
                     summary.left_out, site, first, FormatLogTime(summary.last, utc),
                     lines_per_window_, rate);
}

}  // namespace plovex::log
