#pragma once
// Splitting "host:port" addresses and joining them again.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace plovex {

struct HostPort {
  std::string host;  // IPv6 brackets removed
  std::string port;
};

// The usual host:port split: the port follows the last colon, an IPv6 host is in
// brackets. Errors (code kInvalidArgument) read "address <addr>: <reason>" with the
// reasons "missing port in address", "too many colons in address", "missing ']' in
// address", "unexpected '[' in address" and "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view address);

// The inverse: "host:port", with an IPv6 host (one that holds a colon) in brackets:
// JoinHostPort("::1", "80") is "[::1]:80". The host goes in as given.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

// The port a text names: decimal digits only, 0 to 65535 ("80" is 80; "", "+80",
// "http" and "65536" are none).
std::optional<int> ParsePort(std::string_view text);

// True for the host of a listening address that means every address of this computer:
// "" (none), "0.0.0.0" or "::".
bool IsWildcardHost(std::string_view host);

}  // namespace plovex
