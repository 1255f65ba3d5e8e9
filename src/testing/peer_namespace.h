#pragma once
// Test support: a second network host. Creates a network namespace joined to this
// one by a veth pair: this side gets `host_ip()`, the namespace `peer_ip()` (a /30
// of 10.213.x.0, addresses that exist only on the pair). With `ipv6_addresses` > 0
// the pair also speaks IPv6 on a unique local /64 (fd00:213:x::/64): this side gets
// `host_ip6()`, the namespace that many addresses of the prefix (`peer_ip6s()`), all
// usable at once (no duplicate address detection): one device with many addresses.
// Everything is removed on destruction; pairs left by test processes that were killed
// are removed by the next one made, and a new pair takes a subnet no interface of
// this machine has (chosen under a lock shared by every test process). Needs root
// and `ip`; Available() tells.
//
// Thread safety: one owner; EnterFromThisThread affects the calling thread only.

#include <string>
#include <vector>

namespace plovex::testing {

class PeerNamespace {
 public:
  static bool Available();
  explicit PeerNamespace(int ipv6_addresses = 0);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& peer_ip() const { return peer_ip_; }
  // The namespace's name ("ip netns" name; /var/run/netns/<name>).
  const std::string& name() const { return ns_; }
  const std::string& host_ip6() const { return host_ip6_; }
  const std::vector<std::string>& peer_ip6s() const { return peer_ip6s_; }
  // The namespace side's link-layer address ("02:..."), as the host's neighbour table
  // names it.
  std::string PeerLinkAddress() const;
  // Runs a shell command inside the namespace; its exit status.
  int Run(const std::string& command) const;
  // Moves the calling thread into the namespace: the sockets it makes afterwards
  // belong to the namespace. For a thread of its own that ends afterwards.
  bool EnterFromThisThread() const;

 private:
  std::string ns_, host_if_, peer_if_, host_ip_, peer_ip_, host_ip6_;
  std::vector<std::string> peer_ip6s_;
  bool ok_ = false;
};

}  // namespace plovex::testing
