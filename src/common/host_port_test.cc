#include "common/host_port.h"

#include <gtest/gtest.h>

namespace plovex {
namespace {

TEST(HostPort, SplitHostPort) {
  struct Case {
    std::string address, host, port, error;
  } cases[] = {
      {"0.0.0.0:9419", "0.0.0.0", "9419", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"0.0.0.0", "", "", "address 0.0.0.0: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.address);
    // An empty error marks a row that must split; in the other rows host and port are not
    // compared.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.address << ": " << r.status().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.address;
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
}

// Joining is the inverse of splitting for every address that splits.
TEST(HostPort, JoinHostPortRoundTrips) {
  for (const char* address :
       {"0.0.0.0:9419", "[::1]:80", "[fe80::1%eth0]:9100", ":80", "printer.local:9100"}) {
    auto split = SplitHostPort(address);
    ASSERT_TRUE(split.ok()) << address;
    EXPECT_EQ(JoinHostPort(split->host, split->port), address);
  }
  EXPECT_EQ(JoinHostPort("::1", 9443), "[::1]:9443");
  EXPECT_EQ(JoinHostPort("10.0.0.2", 9100), "10.0.0.2:9100");
}

TEST(HostPort, ParsePort) {
  struct Case {
    const char* text;
    std::optional<int> port;
  } cases[] = {
      {"80", 80},  {"0", 0},     {"65535", 65535}, {"09419", 9419}, {"65536", {}},  {"", {}},
      {"+80", {}}, {"http", {}}, {"95x", {}},      {"-1", {}},      {"123456", {}}, {" 80", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace plovex
