#pragma once
// Test support: a second network host. Creates a network namespace joined to this
// one by a veth pair: this side gets `host_ip()`, the namespace `peer_ip()` (a /30
// of 10.213.x.0, addresses that exist only on the pair). Everything is removed on
// destruction. Needs root and `ip`; Available() tells.
//
// Thread safety: one owner.

#include <string>

namespace plovex::testing {

class PeerNamespace {
 public:
  static bool Available();
  PeerNamespace();
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& peer_ip() const { return peer_ip_; }
  // The namespace's name ("ip netns" name; /var/run/netns/<name>).
  const std::string& name() const { return ns_; }
  // Runs a shell command inside the namespace; its exit status.
  int Run(const std::string& command) const;

 private:
  std::string ns_, host_if_, peer_if_, host_ip_, peer_ip_;
  bool ok_ = false;
};

}  // namespace plovex::testing
