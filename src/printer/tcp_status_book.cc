#include "printer/tcp_status_book.h"

#include <algorithm>

namespace plovex::printer {

TcpStatusReply TcpStatusBook::Ask(const Context& ctx, const TcpDestination& destination,
                                  TcpLanguage language, const TcpGuard& guard, bool force) {
  const std::string address = destination.Canonical();
  uint64_t query = 0;
  {
    MutexLock lock(&mu_);
    Entry& entry = entries_[address];
    // Another caller is asking: its reply is this one too (when in the same language).
    if (entry.asking != 0) {
      const uint64_t awaited = entry.asking;
      while (entries_[address].asking == awaited) answered_.Wait(&mu_);
      const Entry& now = entries_[address];
      if (now.ended == awaited && now.ended_reply.status.language == language) {
        return now.ended_reply;
      }
    }
    Entry& current = entries_[address];
    if (!force && std::chrono::steady_clock::now() < current.quiet_until && current.learnt) {
      return current.learnt->reply;  // silent not long ago: not asked again yet
    }
    query = current.asking = ++queries_;
  }
  TcpStatusReply reply = QueryTcpPrinterStatus(ctx, destination, language, options_.timeout, guard);
  reply.status.language = language;
  MutexLock lock(&mu_);
  Entry& entry = entries_[address];
  if (entry.asking == query) entry.asking = 0;
  entry.ended = query;
  entry.ended_reply = reply;
  if (reply.outcome != TcpStatusReply::Outcome::kNotReached) {
    entry.learnt = Learnt{reply, std::chrono::system_clock::now()};
    entry.quiet_until = reply.outcome == TcpStatusReply::Outcome::kSilent
                            ? std::chrono::steady_clock::now() + options_.silent_pause
                            : std::chrono::steady_clock::time_point{};
  }
  TrimLocked(address);
  answered_.SignalAll();
  return reply;
}

std::optional<TcpStatusBook::Learnt> TcpStatusBook::Last(std::string_view address) const {
  MutexLock lock(&mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second.learnt;
}

void TcpStatusBook::TrimLocked(const std::string& keep) {
  while (entries_.size() > options_.max_addresses) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == keep || it->second.asking != 0) continue;
      if (oldest == entries_.end() || !it->second.learnt ||
          (oldest->second.learnt && it->second.learnt->at < oldest->second.learnt->at)) {
        oldest = it;
      }
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

}  // namespace plovex::printer
