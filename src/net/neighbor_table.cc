/*
 * Answers address lookups from a cached map, rereading the system table when the copy ages or
 * misses an address. Clock, tokens and map share one lock.
 */
#include "net/neighbor_table.h"

#include <algorithm>

namespace plovex::net {

void NeighborTable::RefreshLocked(Clock::time_point now) {
  // Stamped before the read, so a failed read also waits out kMaxAge or spends a token.
  read_at_ = now;
  read_once_ = true;
  auto table = ReadNeighborTable();
  if (!table.ok()) return;  // keep what was known
  entries_.clear();
  for (auto& [address, link] : *table) entries_[Unmapped(address)] = std::move(link);
}

std::string NeighborTable::LinkLayerAddress(const IpAddress& address) {
  const IpAddress key = Unmapped(address);
  const Clock::time_point now = Clock::now();
  MutexLock lock(&mu_);
  if (!read_once_ || now - read_at_ >= kMaxAge) RefreshLocked(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    const double elapsed = std::chrono::duration<double>(now - tokens_at_).count();
    tokens_ = std::min(kRefreshBurst, tokens_ + elapsed * kRefreshesPerSecond);
    tokens_at_ = now;
    // A read made above in this same call is not repeated.
    if (tokens_ >= 1 && read_at_ != now) {
      tokens_ -= 1;
      RefreshLocked(now);
      it = entries_.find(key);
    }
  }
  return it == entries_.end() ? std::string() : it->second;
}

}  // namespace plovex::net
