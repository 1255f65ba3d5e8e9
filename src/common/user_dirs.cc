/*
 * Derives the user's home, config and cache directories from environment variables on each call,
 * caching nothing and not checking that a directory exists. On macOS the paths hang off HOME;
 * elsewhere XdgDir picks between an XDG variable and HOME.
 */
#include "common/user_dirs.h"

#include <cstdlib>

namespace plovex {
namespace {

// Maps an unset variable to an empty string, so callers treat unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Status HomeMissing() { return Status::Error("$HOME is not defined", Code::kNotFound); }

#ifndef __APPLE__
// The XDG variable when it holds an absolute path, else $HOME/<fallback>.
Result<std::string> XdgDir(const char* var, const char* fallback) {
  std::string dir = Env(var);
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = Env("HOME");
  // Without HOME there is no fallback; the error then tells an absent XDG variable from a relative
  // one.
  if (home.empty()) {
    if (dir.empty()) {
      return Status::Error(std::string("neither $") + var + " nor $HOME are defined",
                           Code::kNotFound);
    }
    return Status::Error(std::string("path in $") + var + " is relative", Code::kInvalidArgument);
  }
  return home + "/" + fallback;
}
#endif

}  // namespace

Result<std::string> UserHomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return HomeMissing();
  return home;
}

Result<std::string> UserConfigDir() {
#ifdef __APPLE__
  std::string home = Env("HOME");
  if (home.empty()) return HomeMissing();
  return home + "/Library/Application Support";
#else
  return XdgDir("XDG_CONFIG_HOME", ".config");
#endif
}

Result<std::string> UserCacheDir() {
#ifdef __APPLE__
  std::string home = Env("HOME");
  if (home.empty()) return HomeMissing();
  return home + "/Library/Caches";
#else
  return XdgDir("XDG_CACHE_HOME", ".cache");
#endif
}

}  // namespace plovex
