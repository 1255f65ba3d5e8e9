#pragma once
// Bearer tokens and their stored form.
//
// A token is 64 lowercase hexadecimal characters (32 random bytes). Only its hash is
// ever stored: hashToken(token) = SHA-256 of the token's bytes as 64 lowercase hex
// characters. Comparisons of secrets go through ConstantTimeEqual so that their time
// does not depend on where two texts differ.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "common/status.h"

namespace plovex::config {

// A fresh token from the system's secure random source.
Result<std::string> NewToken();

// SHA-256 of `token` in lowercase hex. Empty only if the digest cannot be computed.
std::string HashToken(std::string_view token);

// True when `a` and `b` have the same length and the same bytes; the time taken
// depends only on the length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace plovex::config
