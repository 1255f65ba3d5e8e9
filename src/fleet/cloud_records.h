#pragma once
// The records of the cloud fleet API and their JSON forms.
//
// Requests (CloudEnrollRequest, HeartbeatRequest) are encoded compact, with
// snake_case keys in the order of their members. Answers are read leniently: keys
// not named here are ignored, a missing key or null leaves the member empty, and a
// value of the wrong JSON type is a decoding error ("json: cannot unmarshal ...").
//
// CloudConfiguration has two forms: the cloud's ("data" of the configuration
// answer, snake_case) and the agent's own (GET /v1/fleet/configuration, lower camel
// case). Objects and arrays the agent does not interpret pass through unchanged,
// apart from their keys, which the agent's form lists in ascending byte order like
// every object it builds from a map.
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/status.h"
#include "jobs/job.h"

namespace plovex::fleet {

struct CloudEnrollRequest {
  std::string Code;          // "code"
  std::string AgentID;       // "agent_id"
  std::string DisplayName;   // "display_name"
  std::string Version;       // "version"
  std::string Platform;      // "platform"
  std::string OSVersion;     // "os_version"
  std::string Architecture;  // "architecture"
};

struct PrinterSummary {
  int64_t total = 0;
  // Content type / media size -> number of printers offering it; nullopt (written as
  // null) when no printer list could be taken.
  std::optional<std::map<std::string, int64_t>> byType;
  std::optional<std::map<std::string, int64_t>> byMediaSize;
};

// The job store's counts by state, sent as they are.
using QueueSummary = jobs::JobStats;

struct HeartbeatRequest {
  std::string Version;       // "version"
  std::string Platform;      // "platform"
  std::string Architecture;  // "architecture"
  std::string OSVersion;     // "os_version"
  PrinterSummary Printers;   // "capabilities"
  QueueSummary Queue;        // "queue_counts"
  std::string LastError;     // "last_error", omitted when empty
};

struct CloudConfiguration {
  std::string AgentID;
  std::string TenantID;
  std::string StoreID;
  int64_t HeartbeatIntervalSeconds = 0;
  std::string UpdateChannel;
  std::string NotificationPolicy;
  std::string ConfigPolicy;
  json::Value WorkstationOverrides;  // an object, or null when absent
  json::Value PrinterMappings;       // an array of objects, or null when absent
};

// The platform values sent with every enrollment and heartbeat: platform name,
// architecture name and "platform/architecture".
struct PlatformInfo {
  std::string Version;
  std::string Platform;
  std::string Architecture;
  std::string OSVersion;
};
PlatformInfo ThisPlatform();

json::Value ToJson(const CloudEnrollRequest& request);
json::Value ToJson(const HeartbeatRequest& request);
// The agent's own form: "heartbeatIntervalSeconds" always, the rest when not empty.
json::Value ToJson(const CloudConfiguration& config);

struct EnrollAnswer {
  std::string AgentID;  // "data"."agent_id"
  std::string Token;    // "data"."token"
};
// Decoding errors carry the JSON reader's text.
Result<EnrollAnswer> DecodeEnrollAnswer(std::string_view body);
// An answer without "data" gives an empty record.
Result<CloudConfiguration> DecodeConfigurationAnswer(std::string_view body);

}  // namespace plovex::fleet
