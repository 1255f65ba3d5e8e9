/*
 * Checks the address parser, the three classifiers, the loopback text test and the endpoint and
 * error texts against fixed literals. One table drives parsing and classification together, so
 * each row states whether the text parses and which classes it then belongs to.
 */
#include "common/ip_address.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace plovex {
namespace {

TEST(IpAddressTest, Classes) {
  struct Case {
    const char* text;
    bool parses, loopback, is_private, link_local;
  };
  for (const Case& c : {
           Case{"127.0.0.1", true, true, false, false},
           Case{"127.255.1.2", true, true, false, false},
           Case{"::1", true, true, false, false},
           Case{"::ffff:127.0.0.1", true, true, false, false},
           Case{"10.1.2.3", true, false, true, false},
           Case{"172.16.0.1", true, false, true, false},
           Case{"172.31.255.255", true, false, true, false},
           Case{"172.32.0.1", true, false, false, false},
           Case{"192.168.1.50", true, false, true, false},
           Case{"::ffff:192.168.0.7", true, false, true, false},
           Case{"fc00::1", true, false, true, false},
           Case{"fdab:cd::5", true, false, true, false},
           Case{"169.254.10.20", true, false, false, true},
           Case{"::ffff:169.254.1.1", true, false, false, true},
           Case{"fe80::1", true, false, false, true},
           Case{"febf::1", true, false, false, true},
           Case{"fec0::1", true, false, false, false},
           Case{"8.8.8.8", true, false, false, false},
           Case{"::ffff:8.8.8.8", true, false, false, false},
           Case{"::127.0.0.1", true, false, false, false},
           Case{"0.0.0.0", true, false, false, false},
           Case{"::", true, false, false, false},
           Case{"fe80::1%eth0", false, false, false, false},
           Case{"[::1]", false, false, false, false},
           Case{"010.0.0.1", false, false, false, false},
           Case{"10.0.0", false, false, false, false},
           Case{" 10.0.0.1", false, false, false, false},
           Case{"localhost", false, false, false, false},
           Case{"", false, false, false, false},
       }) {
    std::optional<IpAddress> a = ParseIpLiteral(c.text);
    ASSERT_EQ(a.has_value(), c.parses) << c.text;
    // Rows that must not parse end here; their class flags are not compared.
    if (!a) continue;
    EXPECT_EQ(IsLoopback(*a), c.loopback) << c.text;
    EXPECT_EQ(IsPrivate(*a), c.is_private) << c.text;
    EXPECT_EQ(IsLinkLocal(*a), c.link_local) << c.text;
  }
}

TEST(IpAddressTest, LoopbackText) {
  // The last entry takes the longest path: the split strips the brackets, then unmapping yields
  // 127.0.0.1.
  for (const char* yes :
       {"127.0.0.1:5000", "[::1]:5000", "127.0.0.9", "::1", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(IsLoopbackText(yes)) << yes;
  }
  // "[fe80::1%lo]:1" does split, but the zone left in its host makes ParseIpLiteral refuse it.
  for (const char* no : {"localhost:5000", "10.0.0.1:80", "[fe80::1%lo]:1", "", "junk"}) {
    EXPECT_FALSE(IsLoopbackText(no)) << no;
  }
}

TEST(IpAddressTest, EndpointAndErrorTexts) {
  EXPECT_EQ(EndpointText(*ParseIpLiteral("127.0.0.1"), 9100), "127.0.0.1:9100");
  EXPECT_EQ(EndpointText(*ParseIpLiteral("::1"), 9100), "[::1]:9100");
  // Without unmapping, the colons in the host would bring brackets into the result.
  EXPECT_EQ(EndpointText(*ParseIpLiteral("::ffff:10.0.0.2"), 1), "10.0.0.2:1");
  EXPECT_EQ(
      SocketErrorText(boost::system::error_code(ECONNREFUSED, boost::system::system_category())),
      "connection refused");
}

}  // namespace
}  // namespace plovex
