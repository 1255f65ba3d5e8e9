#pragma once
// NeighborTable: which device of this computer's own links an address belongs to,
// from the kernel's neighbour table (ARP for IPv4, neighbour discovery for IPv6).
//
// One device may use many addresses at once (IPv6 privacy addresses, several
// addresses of one prefix), but it has one link-layer address on the link; a server
// that bounds what each peer may hold counts such a device once by asking
// LinkLayerAddress. A peer behind a router has no entry of its own (the router's
// entry is under the router's address) and is answered "unknown", so callers fall
// back to its address; never to its prefix, which on a home network is the whole
// network.
//
// The table is read whole (one netlink RTM_GETNEIGH dump on Linux, a few
// microseconds for a home network; neighbor_table_linux.cc) and kept: an address
// not in the copy makes it read again, and a copy older than kMaxAge is read again
// on the next call. Reads for unknown addresses are paced by a token bucket
// (kRefreshBurst at once, kRefreshesPerSecond on average), so a flood of connections
// from addresses that are not neighbours (peers behind a router) costs a bounded
// number of reads. The peer of an accepted TCP connection is in the kernel's table
// by then (answering its SYN needed it), so the first lookup of a new address finds
// it. Where the system has no such table (neighbor_table_portable.cc), every answer
// is "unknown".
//
// Thread safety: LinkLayerAddress may be called from any thread (one internal lock,
// held while the table is read; the read never waits on the network).

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/ip_address.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"

namespace plovex::net {

// The platform's whole table: (address, link-layer address "02:00:5e:10:00:01").
// Entries without a link-layer address (resolution failed or under way) are left
// out. Fails where the system has no table to read.
Result<std::vector<std::pair<IpAddress, std::string>>> ReadNeighborTable();

class NeighborTable {
 public:
  static constexpr double kRefreshBurst = 64;
  static constexpr double kRefreshesPerSecond = 200;
  static constexpr std::chrono::seconds kMaxAge{30};

  // The link-layer address of `address` (IPv4-mapped addresses as IPv4), empty when
  // the table does not know it.
  std::string LinkLayerAddress(const IpAddress& address);

 private:
  using Clock = std::chrono::steady_clock;
  void RefreshLocked(Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Mutex mu_;
  std::map<IpAddress, std::string> entries_ GUARDED_BY(mu_);
  Clock::time_point read_at_ GUARDED_BY(mu_){};
  bool read_once_ GUARDED_BY(mu_) = false;
  double tokens_ GUARDED_BY(mu_) = kRefreshBurst;  // reads allowed for unknown addresses
  Clock::time_point tokens_at_ GUARDED_BY(mu_){};
};

}  // namespace plovex::net
