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
  bool active = false;
  std::optional<SystemTime> last_claim_ok;
  std::string last_error;
  std::optional<SystemTime> last_error_at;
  int64_t consecutive_failures = 0;
  std::string last_ack_error;

  friend bool operator==(const PullStatus&, const PullStatus&) = default;
};

json::Value ToJson(const PullStatus& status);

}  // namespace plovex::pull
