/*
 * Turns the fleet API's records into JSON values and answer bodies back into records. The encoders
 * add their keys one at a time, and the order of those assignments is the order of the encoded
 * text, so moving a line changes the bytes produced. Both decoders start with DataOf, which parses
 * the body and takes out its "data" object; they then read members by snake_case key and stop at
 * the first failure, so no half-filled record is returned.
 */
#include "fleet/cloud_records.h"

#include <fmt/format.h>

#include "common/os_info.h"
#include "version.h"

namespace plovex::fleet {
namespace {

// Keeps "no list was taken" apart from "a list with nothing in it": nullopt becomes null, while an
// empty map becomes {}.
json::Value CountsToJson(const std::optional<std::map<std::string, int64_t>>& counts) {
  if (!counts) return nullptr;
  json::Value obj = json::Value::object();
  for (const auto& [key, n] : *counts) obj[key] = n;  // ascending key order
  return obj;
}

// The "data" member of an answer: absent or null gives null; another type than an
// object is a decoding error.
Result<json::Value> DataOf(std::string_view body) {
  Result<json::Value> root = json::DecodeBody(body);
  if (!root.ok()) return root.status();
  // A null root goes on, because it counts as an answer without data, just like {}. An array such
  // as [1,2] stops here.
  if (!root->is_object() && !root->is_null()) {
    return Status::Error(
        fmt::format("json: cannot unmarshal {} into a value of type object", root->type_name()),
        Code::kInvalidArgument);
  }
  json::Value data;
  if (Status s = json::GetObject(*root, "data", &data); !s.ok()) return s;
  return data;
}

}  // namespace

PlatformInfo ThisPlatform() {
  return PlatformInfo{kVersion, kOSName, kArchName, fmt::format("{}/{}", kOSName, kArchName)};
}

json::Value ToJson(const CloudEnrollRequest& r) {
  json::Value v = json::Value::object();
  v["code"] = r.code;
  v["agent_id"] = r.agent_id;
  v["display_name"] = r.display_name;
  v["version"] = r.version;
  v["platform"] = r.platform;
  v["os_version"] = r.os_version;
  v["architecture"] = r.architecture;
  return v;
}

json::Value ToJson(const HeartbeatRequest& r) {
  json::Value v = json::Value::object();
  v["version"] = r.version;
  v["platform"] = r.platform;
  v["architecture"] = r.architecture;
  v["os_version"] = r.os_version;
  json::Value printers = json::Value::object();
  printers["total"] = r.printers.total;
  printers["byType"] = CountsToJson(r.printers.by_type);
  printers["byMediaSize"] = CountsToJson(r.printers.by_media_size);
  v["capabilities"] = std::move(printers);
  v["queue_counts"] = jobs::ToJson(r.queue);
  // Added last and only when there is an error, so a heartbeat without one lacks the key instead
  // of carrying an empty text.
  if (!r.last_error.empty()) v["last_error"] = r.last_error;
  return v;
}

json::Value ToJson(const CloudConfiguration& c) {
  json::Value v = json::Value::object();
  auto put = [&v](const char* key, const std::string& text) {
    if (!text.empty()) v[key] = text;
  };
  put("agentId", c.agent_id);
  put("tenantId", c.tenant_id);
  put("storeId", c.store_id);
  // Written without the emptiness test of its neighbours: a record with nothing in it still
  // encodes as {"heartbeatIntervalSeconds":0}.
  v["heartbeatIntervalSeconds"] = c.heartbeat_interval_seconds;
  put("updateChannel", c.update_channel);
  put("notificationPolicy", c.notification_policy);
  put("configPolicy", c.config_policy);
  // The value is null when the cloud sent no overrides, so the type is checked before the size; an
  // empty object is then left out like an empty text.
  if (c.workstation_overrides.is_object() && !c.workstation_overrides.empty()) {
    v["workstationOverrides"] = json::SortKeys(c.workstation_overrides);
  }
  if (c.printer_mappings.is_array() && !c.printer_mappings.empty()) {
    v["printerMappings"] = json::SortKeys(c.printer_mappings);
  }
  return v;
}

Result<EnrollAnswer> DecodeEnrollAnswer(std::string_view body) {
  Result<json::Value> data = DataOf(body);
  if (!data.ok()) return data.status();
  EnrollAnswer answer;
  // A missing agent_id or token is no error here and leaves the member empty, so the caller has to
  // check both before using the answer.
  if (Status s = json::GetString(*data, "agent_id", &answer.agent_id); !s.ok()) return s;
  if (Status s = json::GetString(*data, "token", &answer.token); !s.ok()) return s;
  return answer;
}

Result<CloudConfiguration> DecodeConfigurationAnswer(std::string_view body) {
  Result<json::Value> data = DataOf(body);
  if (!data.ok()) return data.status();
  const json::Value& d = *data;
  CloudConfiguration c;
  Status s;
  if (s = json::GetString(d, "agent_id", &c.agent_id); !s.ok()) return s;
  if (s = json::GetString(d, "tenant_id", &c.tenant_id); !s.ok()) return s;
  if (s = json::GetString(d, "store_id", &c.store_id); !s.ok()) return s;
  // The number is taken over without a range check; RunFleetLoop bounds it before waiting on it.
  if (s = json::GetInt(d, "heartbeat_interval", &c.heartbeat_interval_seconds); !s.ok()) return s;
  if (s = json::GetString(d, "update_channel", &c.update_channel); !s.ok()) return s;
  if (s = json::GetString(d, "notification_policy", &c.notification_policy); !s.ok()) return s;
  if (s = json::GetString(d, "config_policy", &c.config_policy); !s.ok()) return s;
  if (s = json::GetObject(d, "workstation_overrides", &c.workstation_overrides); !s.ok()) return s;
  if (s = json::GetObjectList(d, "printer_mappings", &c.printer_mappings); !s.ok()) return s;
  return c;
}

}  // namespace plovex::fleet
