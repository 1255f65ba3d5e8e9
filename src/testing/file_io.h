#pragma once
// Test support: raw file access that does not go through the code under test.
// Thread safety: each call stands alone.

#include <sys/types.h>

#include <string>

namespace plovex::testing {

// The whole file ("" when it is missing or unreadable).
std::string ReadAll(const std::string& path);

// Replaces the file with `data` (created with the process umask).
void WriteAll(const std::string& path, const std::string& data);

// The permission bits of `path` (0 when it is missing).
mode_t ModeOf(const std::string& path);

}  // namespace plovex::testing
