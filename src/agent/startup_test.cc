#include "agent/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace plovex::agent {
namespace {

TEST(Startup, Split) {
  struct Case {
    std::string value;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a", {"a"}},   {"a,b", {"a", "b"}},
      {" , ,, ", {}}, {"https://x, ,https://x ,", {"https://x", "https://x"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.value), c.pieces) << c.value;
}

TEST(Startup, EnvTrimsAndFallsBack) {
  // The last argument, 1, makes setenv overwrite a value that already exists.
  setenv("PLOVEX_TEST_VAR", "   ", 1);
  EXPECT_EQ(Env("PLOVEX_TEST_VAR", "0.0.0.0:9419"), "0.0.0.0:9419");
  setenv("PLOVEX_TEST_VAR", "\t127.0.0.1:1 \n", 1);
  EXPECT_EQ(Env("PLOVEX_TEST_VAR", "x"), "127.0.0.1:1");
  unsetenv("PLOVEX_TEST_VAR");
  EXPECT_EQ(Env("PLOVEX_TEST_VAR", "fallback"), "fallback");
}

TEST(Startup, LoadConfig) {
  setenv("PLOVEX_AGENT_LISTEN", "  ", 1);
  setenv("PLOVEX_AGENT_TOKEN", "  secret  ", 1);
  setenv("PLOVEX_AGENT_ALLOWED_ORIGINS", " , , ", 1);
  Config c = LoadConfig("/data");
  EXPECT_EQ(c.address, "0.0.0.0:9419");
  EXPECT_EQ(c.token, "secret");
  EXPECT_TRUE(c.allowed_origins.empty());  // not the default list
  EXPECT_EQ(c.config_path, "/data/config.json");
  EXPECT_EQ(c.job_store_path, "/data/jobs.json");
  unsetenv("PLOVEX_AGENT_ALLOWED_ORIGINS");
  unsetenv("PLOVEX_AGENT_TOKEN");
  c = LoadConfig("/data");
  // The localhost entry comes first because DefaultAllowedOrigins starts with it and appends the
  // extras, so this holds whatever a build adds.
  EXPECT_EQ(c.allowed_origins.front(), "http://localhost:5173");
  EXPECT_EQ(c.token, "");
  unsetenv("PLOVEX_AGENT_LISTEN");
}

TEST(Startup, CheckListenAddress) {
  struct Case {
    const char* address;
    const char* error;  // "" when valid
  } cases[] = {
      {"0.0.0.0:9419", ""},
      {":8080", ""},
      {"[::1]:9419", ""},
      {"localhost:0", ""},
      {"nonsense", "address nonsense: missing port in address"},
      {"0.0.0.0", "address 0.0.0.0: missing port in address"},
      {"::1:9419", "address ::1:9419: too many colons in address"},
      {"0.0.0.0:http", "address 0.0.0.0:http: port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: port must be a number from 0 to 65535"},
  };
  for (const Case& c : cases) {
    Status st = CheckListenAddress(c.address);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.address;
  }
}

TEST(Startup, DataDirectory) {
  setenv("HOME", "/home/u", 1);
  // Cleared so that the first check sees the path derived from HOME.
  unsetenv("XDG_CONFIG_HOME");
#ifdef __APPLE__
  EXPECT_EQ(*DataDirectory(), "/home/u/Library/Application Support/Plovex/PrintAgent");
#else
  EXPECT_EQ(*DataDirectory(), "/home/u/.config/Plovex/PrintAgent");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*DataDirectory(), "/xdg/Plovex/PrintAgent");
  // A relative path is passed over, and the result falls back to the directory under HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(*DataDirectory(), "/home/u/.config/Plovex/PrintAgent");
  unsetenv("XDG_CONFIG_HOME");
#endif
  // With no variable left to build on, DataDirectory hands back the error status from
  // UserConfigDir.
  unsetenv("HOME");
  EXPECT_FALSE(DataDirectory().ok());
}

}  // namespace
}  // namespace plovex::agent
