#pragma once
// The access check of protected endpoints, as a pure decision over the request's
// "Authorization" header value, the configured fixed token and the store.
//
// Authorized(header, fixed_token, allow_unpaired, store), first rule that applies
// wins:
// 1. `allow_unpaired` (the development switch, AllowUnpairedFromEnv() read once at
//    start-up): allow.
// 2. The token is BearerToken(header).
// 3. A non-empty `fixed_token` replaces pairing: allow exactly when the token equals
//    it (constant-time); paired clients are not consulted.
// 4. With a store: allow exactly when store->Verify(token).
// 5. Otherwise deny.
//
// BearerToken(header): when the value is at least 7 characters long and starts with
// exactly "Bearer " (that case, one space) those 7 characters are dropped; the rest
// is trimmed of white space at both ends. Any other value is used whole, trimmed, so
// a bare token works and a lower-case "bearer " prefix makes the check fail.
//
// The server passes the first "Authorization" header value ("" when absent).
//
// Thread safety: callable from any thread; the store takes its own lock.

#include <string>
#include <string_view>

namespace plovex::config {

class ConfigStore;

inline constexpr char kAllowUnpairedEnv[] = "PLOVEX_AGENT_ALLOW_UNPAIRED";

// True when the environment variable PLOVEX_AGENT_ALLOW_UNPAIRED is exactly "true"
// (no trimming, case as written).
bool AllowUnpairedFromEnv();

std::string BearerToken(std::string_view authorization_header);

bool Authorized(std::string_view authorization_header, std::string_view fixed_token,
                bool allow_unpaired, const ConfigStore* store);

}  // namespace plovex::config
