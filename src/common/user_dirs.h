#pragma once
// The user's standard directories, from the environment (like Go's os.UserHomeDir,
// os.UserConfigDir and os.UserCacheDir).
//
// - UserHomeDir: $HOME; error "$HOME is not defined" when unset or empty.
// - UserConfigDir: macOS "$HOME/Library/Application Support"; elsewhere
//   $XDG_CONFIG_HOME when it is an absolute path, else "$HOME/.config".
// - UserCacheDir: macOS "$HOME/Library/Caches"; elsewhere $XDG_CACHE_HOME when it
//   is an absolute path, else "$HOME/.cache".
// Errors when nothing usable is set: "$HOME is not defined", "neither
// $XDG_CONFIG_HOME nor $HOME are defined", "neither $XDG_CACHE_HOME nor $HOME are
// defined" (macOS: "$HOME is not defined").
//
// Thread safety: reads the environment; do not call while another thread calls setenv.

#include <string>

#include "common/status.h"

namespace plovex {

Result<std::string> UserHomeDir();
Result<std::string> UserConfigDir();
Result<std::string> UserCacheDir();

}  // namespace plovex
