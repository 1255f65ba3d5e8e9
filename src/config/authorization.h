#pragma once
// The access check of protected endpoints, as a pure decision over the request's
// "Authorization" header value, the configured fixed token and the store: who the
// token says the caller is, or nullopt when it admits nobody.
//
// Authenticate(header, fixed_token, allow_unpaired, store), first rule that applies
// wins:
// 1. `allow_unpaired` (the development switch, AllowUnpairedFromEnv() read once at
//    start-up): the owner of the computer, whatever the header says.
// 2. The token is BearerToken(header).
// 3. A non-empty `fixed_token` replaces pairing: the owner of the computer exactly
//    when the token equals it (constant-time), else nobody; paired clients are not
//    consulted.
// 4. With a store: the app whose pairing holds the token (store->ClientOf).
// 5. Otherwise nobody.
//
// BearerToken(header): when the value is at least 7 characters long and starts with
// exactly "Bearer " (that case, one space) those 7 characters are dropped; the rest
// is trimmed of white space at both ends. Any other value is used whole, trimmed, so
// a bare token works and a lower-case "bearer " prefix makes the check fail.
//
// The server passes the first "Authorization" header value ("" when absent).
//
// Thread safety: callable from any thread; the store takes its own lock.

#include <optional>
#include <string>
#include <string_view>

#include "common/caller.h"

namespace plovex::config {

class ConfigStore;

inline constexpr char kAllowUnpairedEnv[] = "PLOVEX_AGENT_ALLOW_UNPAIRED";

// True when the environment variable PLOVEX_AGENT_ALLOW_UNPAIRED is exactly "true"
// (no trimming, case as written).
bool AllowUnpairedFromEnv();

std::string BearerToken(std::string_view authorization_header);

std::optional<Caller> Authenticate(std::string_view authorization_header,
                                   std::string_view fixed_token, bool allow_unpaired,
                                   const ConfigStore* store);

}  // namespace plovex::config
