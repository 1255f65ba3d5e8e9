#include "fleet/cloud_url.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/scoped_env.h"

namespace plovex::fleet {
namespace {

TEST(CloudURLTest, Validate) {
  constexpr char kScheme[] = "cloud URL scheme must be https or http";
  constexpr char kNonDev[] = "cloud URL must use https in non-development environments";
  constexpr char kDevLoop[] = "http cloud URL is only permitted for loopback in development";
  struct Case {
    std::optional<std::string> dev;
    std::string url;
    std::string want;  // "" = accepted
  } cases[] = {
      {std::nullopt, "https://fleet.example.com", ""},
      {std::nullopt, "HTTPS://fleet.example.com/base/", ""},
      {"1", "https://10.0.0.1", ""},
      {std::nullopt, "ftp://fleet.example.com", kScheme},
      {std::nullopt, "fleet.example.com", kScheme},
      {"1", "ws://127.0.0.1", kScheme},
      {std::nullopt, "http://127.0.0.1:8787", kNonDev},
      {"0", "http://127.0.0.1:8787", kNonDev},
      {"no", "http://localhost", kNonDev},
      {"1", "http://127.0.0.1:8787", ""},
      {"true", "http://127.1.2.3", ""},
      {" YES ", "http://localhost:1", ""},
      {"True", "http://[::1]:8787/x", ""},
      {"yes", "HTTP://LOCALHOST", kDevLoop},  // host names compare exactly
      {"1", "http://[::ffff:127.0.0.1]:80", ""},
      {"1", "http://192.168.1.2", kDevLoop},
      {"1", "http://localhost.example.com", kDevLoop},
      {"1", "http://127.0.0.1.example.com:80/", kDevLoop},  // not the loopback host
      {"1", "http://[::2]", kDevLoop},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("PLOVEX_AGENT_DEV", c.dev);
    Status s = ValidateCloudURL(c.url);
    EXPECT_EQ(s.message(), c.want) << c.url << " dev=" << c.dev.value_or("(unset)");
  }
  // A text the parser refuses gives the parser's error.
  Status bad = ValidateCloudURL("https://[::1");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("parse"), std::string::npos) << bad.message();
}

TEST(CloudURLTest, IsLoopback) {
  for (std::string host :
       {"", "localhost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopback(host)) << host;
  }
  for (std::string host :
       {"LOCALHOST", "localhost.", "10.0.0.1", "::", "0.0.0.0", "example.com", "[::1]"}) {
    EXPECT_FALSE(IsLoopback(host)) << host;
  }
}

TEST(CloudURLTest, RedactBearer) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"no token here", "no token here"},
      {"auth Bearer abc123 failed", "auth Bearer [redacted] failed"},
      {"ends in Bearer ", "ends in Bearer [redacted]"},
      {"Bearer a\tBearer b\nBearer c\rx",
       "Bearer [redacted]\tBearer [redacted]\nBearer [redacted]\rx"},
      {"bearer abc Bearer", "bearer abc Bearer"},
      {"BearerX Bearer  two", "BearerX Bearer [redacted] two"},
  };
  // The prefix includes its space and its exact case, so "bearer abc", "BearerX" and a final
  // "Bearer" stay as they are. In the row with several tokens, the tab, LF and CR that end them
  // must come through unchanged.
  for (const auto& c : cases) EXPECT_EQ(RedactBearer(c.in), c.want) << c.in;
}

TEST(CloudURLTest, SanitizeError) {
  // The home directory has to be a known path for the "~" row to be predictable.
  testing::ScopedEnv home("HOME", "/home/ann");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"open /home/ann/x: denied", "open ~/x: denied"},
      {"  line one\n\n line two\t ", "line one line two"},
      {"Authorization: Bearer s3cr3t\nrefused", "Authorization: Bearer [redacted] refused"},
  };
  // The bearer row shows the order of steps: the line feed first ends the token, and only then is
  // folded into a space.
  for (const auto& c : cases) EXPECT_EQ(SanitizeError(c.in), c.want) << c.in;

  // One-byte characters fill the limit exactly, so nothing is given up at the cut.
  EXPECT_EQ(SanitizeError(std::string(300, 'x')).size(), 200u);
  // Never half a character: 199 ASCII bytes and a two-byte character.
  std::string text = std::string(199, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character occupies bytes 199 and 200, across the limit of 200, so the result ends
  // one byte short at 199.
  EXPECT_EQ(SanitizeError(text), std::string(199, 'a'));
}

TEST(CloudURLTest, SanitizeErrorWithoutHome) {
  testing::ScopedEnv home("HOME", std::nullopt);
  // With HOME unset the remaining steps must still run, whatever the home directory lookup
  // answers.
  EXPECT_EQ(SanitizeError("a  b"), "a b");
}

}  // namespace
}  // namespace plovex::fleet
