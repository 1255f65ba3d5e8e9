#include "lan/lan_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "common/ip_address.h"

namespace plovex::lan {

std::vector<std::string> LanIpv4s() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    std::optional<IpAddress> address = FromSockaddr(it->ifa_addr);
    if (!address || !address->is_v4()) continue;
    if (IsLoopback(*address) || IsLinkLocal(*address)) continue;
    std::string s = address->to_string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  freeifaddrs(list);
  return out;
}

LanAddressCache::LanAddressCache() : watcher_(NewAddressWatcher()) {}

LanAddressCache::~LanAddressCache() = default;

std::vector<std::string> LanAddressCache::Get() {
  if (!watcher_) return LanIpv4s();
  MutexLock lock(&mu_);
  if (watcher_->Changed() || !valid_) {
    ips_ = LanIpv4s();
    valid_ = true;
  }
  return ips_;
}

}  // namespace plovex::lan
