#include "pull/pull_status.h"

namespace plovex::pull {

json::Value ToJson(const PullStatus& status) {
  json::Value v = json::Value::object();
  v["active"] = status.Active;
  if (status.LastClaimOK) v["lastClaimOk"] = FormatRFC3339Nano(*status.LastClaimOK);
  if (!status.LastError.empty()) v["lastError"] = status.LastError;
  if (status.LastErrorAt) v["lastErrorAt"] = FormatRFC3339Nano(*status.LastErrorAt);
  v["consecutiveFailures"] = status.ConsecutiveFailures;
  if (!status.LastAckError.empty()) v["lastAckError"] = status.LastAckError;
  return v;
}

}  // namespace plovex::pull
