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
  std::string code;          // "code"
  std::string agent_id;      // "agent_id"
  std::string display_name;  // "display_name"
  std::string version;       // "version"
  std::string platform;      // "platform"
  std::string os_version;    // "os_version"
  std::string architecture;  // "architecture"
};

struct PrinterSummary {
  int64_t total = 0;
  // Content type / media size -> number of printers offering it; nullopt (written as
  // null) when no printer list could be taken.
  std::optional<std::map<std::string, int64_t>> by_type;
  std::optional<std::map<std::string, int64_t>> by_media_size;
};

// The job store's counts by state, sent as they are.
using QueueSummary = jobs::JobStats;

struct HeartbeatRequest {
  std::string version;       // "version"
  std::string platform;      // "platform"
  std::string architecture;  // "architecture"
  std::string os_version;    // "os_version"
  PrinterSummary printers;   // "capabilities"
  QueueSummary queue;        // "queue_counts"
  std::string last_error;    // "last_error", omitted when empty
};

struct CloudConfiguration {
  std::string agent_id;
  std::string tenant_id;
  std::string store_id;
  int64_t heartbeat_interval_seconds = 0;
  std::string update_channel;
  std::string notification_policy;
  std::string config_policy;
  json::Value workstation_overrides;  // an object, or null when absent
  json::Value printer_mappings;       // an array of objects, or null when absent
};

// The platform values sent with every enrollment and heartbeat: platform name,
// architecture name and "platform/architecture".
struct PlatformInfo {
  std::string version;
  std::string platform;
  std::string architecture;
  std::string os_version;
};
PlatformInfo ThisPlatform();

json::Value ToJson(const CloudEnrollRequest& request);
json::Value ToJson(const HeartbeatRequest& request);
// The agent's own form: "heartbeatIntervalSeconds" always, the rest when not empty.
json::Value ToJson(const CloudConfiguration& config);

struct EnrollAnswer {
  std::string agent_id;  // "data"."agent_id"
  std::string token;     // "data"."token"
};
// Decoding errors carry the JSON reader's text.
Result<EnrollAnswer> DecodeEnrollAnswer(std::string_view body);
// An answer without "data" gives an empty record.
Result<CloudConfiguration> DecodeConfigurationAnswer(std::string_view body);

}  // namespace plovex::fleet
