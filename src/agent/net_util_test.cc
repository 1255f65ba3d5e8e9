#include "agent/net_util.h"

#include <gtest/gtest.h>

namespace plovex::agent {
namespace {

TEST(NetUtil, IsLoopbackRequest) {
  struct Case {
    std::string peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.1.2.3:1", true},
      {"[::1]:5000", true},
      {"::1", true},
      {"127.0.0.1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"192.168.1.5:5000", false},
      {"10.0.0.1:1", false},
      {"localhost:5000", false},
      {"[fe80::1]:80", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackRequest(c.peer), c.loopback) << c.peer;
}

TEST(NetUtil, HostAllowed) {
  const struct {
    std::string host;
    bool loopback_peer, lan_peer;  // allowed from this computer; from a sharing LAN peer
  } cases[] = {
      {"", true, true},
      {"127.0.0.1:9419", true, true},
      {"[::1]:9419", true, true},
      {"192.168.1.20:9419", true, true},
      {"localhost:9419", true, true},
      {"app.localhost", true, true},
      {"desk-7", true, true},
      {"Desk-7.:9419", true, true},
      // The mDNS name: a LAN host can answer it to a page of this computer.
      {"desk-7.local:9419", false, true},
      {"DESK-7.LOCAL", false, true},
      {"other.local", false, false},
      {"evil.example", false, false},
      {"desk-7.evil.example", false, false},
      {"[desk-7]", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, "desk-7", false), c.loopback_peer) << c.host;
    EXPECT_EQ(HostAllowed(c.host, "desk-7", true), c.lan_peer) << c.host;
  }
  // A host name with a domain: its first label's mDNS name too.
  EXPECT_TRUE(HostAllowed("desk-7.office.example", "desk-7.office.example", false));
  EXPECT_TRUE(HostAllowed("desk-7.local", "desk-7.office.example", true));
  EXPECT_FALSE(HostAllowed("desk-7.local", "desk-7.office.example", false));
  EXPECT_FALSE(HostAllowed("x.local", "", true));
}

TEST(NetUtil, NeedsIpv6Loopback) {
  const struct {
    std::string address;
    std::vector<std::string> bound;
    bool needs;
  } cases[] = {
      {"127.0.0.1:9419", {"127.0.0.1:9419"}, true},
      {"localhost:9419", {"127.0.0.1:9419"}, true},
      {"0.0.0.0:9419", {"[::]:9419"}, false},    // dual stack: [::1] is covered
      {"0.0.0.0:9419", {"0.0.0.0:9419"}, true},  // IPv4 only
      {":9419", {"0.0.0.0:9419"}, true},
      {"[::]:9419", {"[::]:9419"}, false},
      {"192.168.1.5:9419", {"192.168.1.5:9419"}, false},
      {"[::1]:9419", {"[::1]:9419"}, false},
      {"garbage", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NeedsIpv6Loopback(c.address, c.bound), c.needs) << c.address;
}

// ":8080" splits into an empty host and a port; the empty host is no loopback spelling, so the
// port is kept in the fallback.
TEST(NetUtil, LoopbackFallback) {
  struct Case {
    std::string address, fallback;
  } cases[] = {
      {"0.0.0.0:9419", "127.0.0.1:9419"},
      {" 0.0.0.0:9419 ", "127.0.0.1:9419"},
      {":8080", "127.0.0.1:8080"},
      {"192.0.2.1:7000", "127.0.0.1:7000"},
      {"[::]:9419", "127.0.0.1:9419"},
      {"0.0.0.0", "127.0.0.1:9419"},  // no port: the split fails
      {"127.0.0.1:9419", ""},
      {"[::1]:9419", ""},
      {"localhost:9419", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoopbackFallback(c.address), c.fallback) << c.address;
}

}  // namespace
}  // namespace plovex::agent
