/*
 * Table tests for the loopback peer check and the bind fallback; a failing row prints its input,
 * so it can be found at once.
 */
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
