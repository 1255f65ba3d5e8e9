#pragma once
// LanAddressCache: the computer's LAN IPv4 addresses (lanIPv4s) for callers that ask
// on every request. The list is enumerated again only after the kernel reported an
// address or link change on its routing socket (netlink on Linux, the route socket
// on macOS), so a change shows at the next call, and an unchanged computer costs one
// non-blocking read per call instead of a full interface enumeration. When the
// notification socket cannot be opened, every call enumerates.
//
// Thread safety: Get may be called from any number of threads at once.

#include <mutex>
#include <string>
#include <vector>

namespace plovex::agent {

class LanAddressCache {
 public:
  LanAddressCache();
  ~LanAddressCache();
  LanAddressCache(const LanAddressCache&) = delete;
  LanAddressCache& operator=(const LanAddressCache&) = delete;

  // The current addresses, as lanIPv4s() would return them now.
  std::vector<std::string> Get();

 private:
  // Reads every pending notification; true when there was any (or the socket lost
  // some), which means the list must be enumerated again.
  bool drainLocked();

  const int fd_;  // notification socket, -1 when unavailable

  std::mutex mu_;
  bool valid_ = false;            // guarded by mu_
  std::vector<std::string> ips_;  // guarded by mu_
};

}  // namespace plovex::agent
