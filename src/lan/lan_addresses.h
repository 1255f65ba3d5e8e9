#pragma once
// LanAddressCache: the computer's LAN IPv4 addresses (LanIpv4s) for callers that ask
// on every request. Where the platform reports address and link changes (netlink on
// Linux), the list is enumerated again only after such a report, so a change shows
// at the next call and an unchanged computer costs one non-blocking read per call
// instead of a full interface enumeration. Elsewhere, or when the report channel
// cannot be opened, every call enumerates.
//
// Thread safety: Get may be called from any number of threads at once; LanIpv4s is a
// plain function that enumerates the interfaces on every call.

#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace plovex::lan {

// The computer's LAN IPv4 addresses: up, non-loopback interfaces; IPv4 and
// IPv4-mapped addresses; loopback and link-local (169.254/16) skipped; duplicates
// removed keeping the first. Empty when interfaces cannot be enumerated.
std::vector<std::string> LanIpv4s();

// Reports that the computer's addresses may have changed. One implementation per
// platform (lan_addresses_<platform>.cc).
class AddressWatcher {
 public:
  virtual ~AddressWatcher() = default;
  // True when addresses or links may have changed since the previous call.
  // Never blocks. Called with the cache's lock held, from one thread at a time.
  virtual bool Changed() = 0;
};

// The platform's watcher, or nullptr when it has none or cannot open it.
std::unique_ptr<AddressWatcher> NewAddressWatcher();

class LanAddressCache {
 public:
  LanAddressCache();
  ~LanAddressCache();
  LanAddressCache(const LanAddressCache&) = delete;
  LanAddressCache& operator=(const LanAddressCache&) = delete;

  // The current addresses, as LanIpv4s() would return them now.
  std::vector<std::string> Get();

 private:
  const std::unique_ptr<AddressWatcher> watcher_;  // null: enumerate on every call

  Mutex mu_;
  bool valid_ GUARDED_BY(mu_) = false;
  std::vector<std::string> ips_ GUARDED_BY(mu_);
};

}  // namespace plovex::lan
