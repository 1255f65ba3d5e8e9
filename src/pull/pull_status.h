#pragma once
// PullStatus: what the tenant pull reports about itself (health's "relay").
//
// JSON form (members in this order): "active" always; "lastClaimOk" when set;
// "lastError" when not empty; "lastErrorAt" when set; "consecutiveFailures" always;
// "lastAckError" when not empty. Times in UTC, RFC 3339 with up to nine fractional
// digits. The empty status (no loop) is {"active": false, "consecutiveFailures": 0}.
//
// Thread safety: a plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/time_format.h"

namespace plovex::pull {

struct PullStatus {
  bool Active = false;
  std::optional<SystemTime> LastClaimOK;
  std::string LastError;
  std::optional<SystemTime> LastErrorAt;
  int64_t ConsecutiveFailures = 0;
  std::string LastAckError;

  friend bool operator==(const PullStatus&, const PullStatus&) = default;
};

json::Value ToJson(const PullStatus& status);

}  // namespace plovex::pull
