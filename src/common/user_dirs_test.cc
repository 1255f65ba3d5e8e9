/*
 * Runs the directory lookups under controlled environment variables and compares paths or error
 * texts. Each case builds a ScopedEnv first, calls the lookups while it lives, and lets its
 * destructor put the old values back. The platform decides which of the two directory tests is
 * compiled.
 */
#include "common/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace plovex {
namespace {

// Sets (or unsets, for nullopt) environment variables and restores them.
class ScopedEnv {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old state is recorded before Set overwrites it, with nullopt for a variable that did
      // not exist. This lets the destructor unset it again and not leave it behind as an empty
      // string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Set(name, value);
  }

 private:
  // An empty string still sets the variable; only nullopt removes it.
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UserDirsTest, Home) {
  {
    ScopedEnv env(ScopedEnv::Vars{{"HOME", "/home/u"}});
    EXPECT_EQ(*UserHomeDir(), "/home/u");
  }
  // Unset and empty must give the same error.
  for (auto home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env(ScopedEnv::Vars{{"HOME", home}});
    EXPECT_EQ(UserHomeDir().status().message(), "$HOME is not defined");
  }
}

#ifdef __APPLE__
TEST(UserDirsTest, MacDirs) {
  // The XDG variable is set to show that macOS ignores it.
  ScopedEnv env(ScopedEnv::Vars{{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/x"}});
  EXPECT_EQ(*UserConfigDir(), "/Users/u/Library/Application Support");
  EXPECT_EQ(*UserCacheDir(), "/Users/u/Library/Caches");
}
#else
TEST(UserDirsTest, XdgDirs) {
  using Opt = std::optional<std::string>;
  // One xdg value goes into both XDG variables. A relative value counts as absent while HOME is
  // set, so "relative" with /home/u yields /home/u/.config; an absolute one works even without
  // HOME.
  struct Case {
    Opt home, xdg;
    std::string config, cache;  // want, or error text
  } cases[] = {
      {"/home/u", Opt(), "/home/u/.config", "/home/u/.cache"},
      {"/home/u", "/xdg", "/xdg", "/xdg"},
      {"/home/u", "relative", "/home/u/.config", "/home/u/.cache"},
      {Opt(), "/xdg", "/xdg", "/xdg"},
      {Opt(), Opt(), "neither $XDG_CONFIG_HOME nor $HOME are defined",
       "neither $XDG_CACHE_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(
        ScopedEnv::Vars{{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg}, {"XDG_CACHE_HOME", c.xdg}});
    Result<std::string> config = UserConfigDir();
    Result<std::string> cache = UserCacheDir();
    EXPECT_EQ(config.ok() ? *config : config.status().message(), c.config);
    EXPECT_EQ(cache.ok() ? *cache : cache.status().message(), c.cache);
  }
}
#endif

}  // namespace
}  // namespace plovex
