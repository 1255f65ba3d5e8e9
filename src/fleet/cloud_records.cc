#include "fleet/cloud_records.h"

#include <fmt/format.h>

#include "common/os_info.h"
#include "version.h"

namespace plovex::fleet {
namespace {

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
  v["code"] = r.Code;
  v["agent_id"] = r.AgentID;
  v["display_name"] = r.DisplayName;
  v["version"] = r.Version;
  v["platform"] = r.Platform;
  v["os_version"] = r.OSVersion;
  v["architecture"] = r.Architecture;
  return v;
}

json::Value ToJson(const HeartbeatRequest& r) {
  json::Value v = json::Value::object();
  v["version"] = r.Version;
  v["platform"] = r.Platform;
  v["architecture"] = r.Architecture;
  v["os_version"] = r.OSVersion;
  json::Value printers = json::Value::object();
  printers["total"] = r.Printers.total;
  printers["byType"] = CountsToJson(r.Printers.byType);
  printers["byMediaSize"] = CountsToJson(r.Printers.byMediaSize);
  v["capabilities"] = std::move(printers);
  v["queue_counts"] = jobs::ToJson(r.Queue);
  if (!r.LastError.empty()) v["last_error"] = r.LastError;
  return v;
}

json::Value ToJson(const CloudConfiguration& c) {
  json::Value v = json::Value::object();
  auto put = [&v](const char* key, const std::string& text) {
    if (!text.empty()) v[key] = text;
  };
  put("agentId", c.AgentID);
  put("tenantId", c.TenantID);
  put("storeId", c.StoreID);
  v["heartbeatIntervalSeconds"] = c.HeartbeatIntervalSeconds;
  put("updateChannel", c.UpdateChannel);
  put("notificationPolicy", c.NotificationPolicy);
  put("configPolicy", c.ConfigPolicy);
  if (c.WorkstationOverrides.is_object() && !c.WorkstationOverrides.empty()) {
    v["workstationOverrides"] = json::SortKeys(c.WorkstationOverrides);
  }
  if (c.PrinterMappings.is_array() && !c.PrinterMappings.empty()) {
    v["printerMappings"] = json::SortKeys(c.PrinterMappings);
  }
  return v;
}

Result<EnrollAnswer> DecodeEnrollAnswer(std::string_view body) {
  Result<json::Value> data = DataOf(body);
  if (!data.ok()) return data.status();
  EnrollAnswer answer;
  if (Status s = json::GetString(*data, "agent_id", &answer.AgentID); !s.ok()) return s;
  if (Status s = json::GetString(*data, "token", &answer.Token); !s.ok()) return s;
  return answer;
}

Result<CloudConfiguration> DecodeConfigurationAnswer(std::string_view body) {
  Result<json::Value> data = DataOf(body);
  if (!data.ok()) return data.status();
  const json::Value& d = *data;
  CloudConfiguration c;
  Status s;
  if (s = json::GetString(d, "agent_id", &c.AgentID); !s.ok()) return s;
  if (s = json::GetString(d, "tenant_id", &c.TenantID); !s.ok()) return s;
  if (s = json::GetString(d, "store_id", &c.StoreID); !s.ok()) return s;
  if (s = json::GetInt(d, "heartbeat_interval", &c.HeartbeatIntervalSeconds); !s.ok()) return s;
  if (s = json::GetString(d, "update_channel", &c.UpdateChannel); !s.ok()) return s;
  if (s = json::GetString(d, "notification_policy", &c.NotificationPolicy); !s.ok()) return s;
  if (s = json::GetString(d, "config_policy", &c.ConfigPolicy); !s.ok()) return s;
  if (s = json::GetObject(d, "workstation_overrides", &c.WorkstationOverrides); !s.ok()) return s;
  if (s = json::GetObjectList(d, "printer_mappings", &c.PrinterMappings); !s.ok()) return s;
  return c;
}

}  // namespace plovex::fleet
