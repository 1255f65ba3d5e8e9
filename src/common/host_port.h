#pragma once
// Splitting "host:port" addresses.
//
// Thread safety: pure function.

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

}  // namespace plovex
