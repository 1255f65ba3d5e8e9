/*
 * Checks which origins the policy takes for this computer, which it trusts and which it allows.
 * The first test uses the default address source; the second passes in its own, which counts its
 * calls and can change its answer after the policy is built.
 */
#include "agent/origin_policy.h"

#include <gtest/gtest.h>

#include "agent/net_util.h"
#include "lan/lan_addresses.h"

namespace plovex::agent {
namespace {

// "localhost:5173" fails because it parses as the scheme "localhost" with no authority. The port
// rows mark the range: 65535 passes, while 0 and 99999 do not.
TEST(OriginPolicy, OriginIsSelf) {
  struct Case {
    std::string origin;
    bool self;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9", true},
      {"http://[::1]:3000", true},
      {"chrome-extension://localhost", true},
      {"https://example.com", false},
      {"http://localhost.example.com", false},
      {"null", false},
      {"", false},
      {"localhost:5173", false},
      {"http://192.0.2.77", false},
      // Strict form: scheme, host, optional port, nothing else.
      {"http://localhost:5173.evil.com", false},
      {"http://evil.com@localhost", false},
      {"http://user:pw@127.0.0.1", false},
      {"http://localhost/", false},
      {"http://localhost/path", false},
      {"http://localhost?x", false},
      {"http://localhost#x", false},
      {"http://localhost:", false},
      {"http://localhost:99999", false},
      {"http://localhost:0", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.", false},
      {"http:localhost", false},
      {"//localhost", false},
      {"http://%6cocalhost", false},
      {"http://[::1]", true},
      {"http://localhost:65535", true},
  };
  OriginPolicy policy({}, nullptr);
  for (const auto& c : cases) EXPECT_EQ(policy.OriginIsSelf(c.origin), c.self) << c.origin;
  // The addresses differ from machine to machine, so they are read at run time; with none, the
  // loop checks nothing. The "ftp" scheme and port 1 show that neither is looked at.
  for (const auto& ip : lan::LanIpv4s()) {
    EXPECT_TRUE(policy.OriginIsSelf("ftp://" + ip + ":1")) << ip;
  }
}

TEST(OriginPolicy, LanRuleAsksTheAddressSource) {
  int calls = 0;
  std::vector<std::string> lan = {"10.9.8.7"};
  OriginPolicy policy({}, nullptr, [&] {
    ++calls;
    return lan;
  });
  EXPECT_TRUE(policy.OriginIsSelf("http://10.9.8.7:9419"));
  EXPECT_FALSE(policy.OriginIsSelf("http://10.9.8.6"));
  // The lambda holds a reference to this list, so the change shows at the next call.
  lan = {"10.9.8.6"};
  EXPECT_TRUE(policy.OriginIsSelf("http://10.9.8.6"));
  EXPECT_FALSE(policy.OriginIsSelf("http://10.9.8.7:9419"));
  // One call for each of the four origins above: the policy itself keeps no copy of the addresses.
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(policy.OriginIsSelf("http://localhost"));  // decided without the source
  EXPECT_EQ(calls, 4);
}

TEST(OriginPolicy, TrustedAndAllowed) {
  std::vector<std::string> stored = {" https://stored.example ", "https://slash.example/"};
  // Both start-up entries trim to the same text, and the duplicate does no harm. Stored entries
  // are trimmed when compared, but a trailing slash stays part of them.
  OriginPolicy policy({" https://app.example ", "https://app.example"}, [&] { return stored; });
  struct Case {
    std::string origin;
    bool trusted, allowed;
  } cases[] = {
      {"", true, true},
      {"https://app.example", true, true},
      {"https://stored.example", true, true},
      {"https://slash.example", false, false},  // exact comparison
      {"https://APP.example", false, false},    // case-sensitive
      {"https://evil.example", false, false},
      {"null", false, false},
      {"http://localhost:1234", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.OriginTrusted(c.origin), c.trusted) << c.origin;
    EXPECT_EQ(policy.Allowed(c.origin), c.allowed) << c.origin;
  }
}

}  // namespace
}  // namespace plovex::agent
