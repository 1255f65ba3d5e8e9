#include "agent/origin_policy.h"

#include <gtest/gtest.h>

namespace plovex::agent {
namespace {

// Local origins are not trusted for being local: only the start-up list and paired
// origins are (the agent's own page is the request chain's to recognise).
TEST(OriginPolicy, TrustedAndAllowed) {
  std::vector<std::string> stored = {" https://stored.example ", "https://slash.example/"};
  OriginPolicy policy({" https://app.example ", "https://app.example", "http://localhost:5173"},
                      [&] { return stored; });
  struct Case {
    std::string origin;
    bool trusted, allowed, startup;
  } cases[] = {
      {"", true, false, false},
      {"https://app.example", true, true, true},
      {"http://localhost:5173", true, true, true},
      {"https://stored.example", true, true, false},
      {"https://slash.example", false, false, false},  // exact comparison
      {"https://APP.example", false, false, false},    // case-sensitive
      {"https://evil.example", false, false, false},
      {"null", false, false, false},
      {"http://localhost:1234", false, false, false},
      {"http://127.0.0.1:8081", false, false, false},
      {"http://[::1]:3000", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.OriginTrusted(c.origin), c.trusted) << c.origin;
    EXPECT_EQ(policy.Allowed(c.origin), c.allowed) << c.origin;
    EXPECT_EQ(policy.InStartupList(c.origin), c.startup) << c.origin;
  }
}

}  // namespace
}  // namespace plovex::agent
