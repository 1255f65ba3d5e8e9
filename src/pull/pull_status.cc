/*
 * Maps a status to JSON; optionals are read only after their check, and a missing member, not a
 * null or empty string, says that nothing was recorded.
 */
#include "pull/pull_status.h"

namespace plovex::pull {

json::Value ToJson(const PullStatus& status) {
  json::Value v = json::Value::object();
  v["active"] = status.active;
  if (status.last_claim_ok) v["lastClaimOk"] = FormatRFC3339Nano(*status.last_claim_ok);
  if (!status.last_error.empty()) v["lastError"] = status.last_error;
  if (status.last_error_at) v["lastErrorAt"] = FormatRFC3339Nano(*status.last_error_at);
  v["consecutiveFailures"] = status.consecutive_failures;
  if (!status.last_ack_error.empty()) v["lastAckError"] = status.last_ack_error;
  return v;
}

}  // namespace plovex::pull
