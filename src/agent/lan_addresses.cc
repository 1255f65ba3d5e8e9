/*
 * Hands out copies of a mutex-guarded address list, or enumerates without the lock when there is
 * no watcher.
 */
#include "agent/lan_addresses.h"

#include "agent/net_util.h"

namespace plovex::agent {

LanAddressCache::LanAddressCache() : watcher_(NewAddressWatcher()) {}

LanAddressCache::~LanAddressCache() = default;

std::vector<std::string> LanAddressCache::Get() {
  if (!watcher_) return lanIPv4s();
  MutexLock lock(&mu_);
  // Changed() is asked before enumerating, even on the first call, so a change during lanIPv4s()
  // is left for the next call.
  if (watcher_->Changed() || !valid_) {
    ips_ = lanIPv4s();
    valid_ = true;
  }
  return ips_;
}

}  // namespace plovex::agent
