#pragma once
// Test support: sets (or unsets) an environment variable for the life of the object
// and restores the old value afterwards. Children started meanwhile inherit it.
// Thread safety: changes the process environment; use only while no other thread
// of the test reads it (set before starting work, restore after it has ended).

#include <optional>
#include <string>

namespace plovex::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Puts `first` at the front of PATH for the life of the object (the old PATH, or
// "/usr/bin:/bin" when unset, follows it).
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::string& first);

 private:
  ScopedEnv path_;
};

// "<first>:<current PATH>".
std::string PathWithPrefix(const std::string& first);

// Unsets every proxy variable the HTTP client reads (HTTPS_PROXY, HTTP_PROXY, NO_PROXY
// and their lower-case forms), so tests talk to loopback peers directly whatever the
// machine's environment says.
class WithoutProxies {
 private:
  ScopedEnv https_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv https_lower_{"https_proxy", std::nullopt};
  ScopedEnv http_{"HTTP_PROXY", std::nullopt};
  ScopedEnv http_lower_{"http_proxy", std::nullopt};
  ScopedEnv no_{"NO_PROXY", std::nullopt};
  ScopedEnv no_lower_{"no_proxy", std::nullopt};
};

}  // namespace plovex::testing
