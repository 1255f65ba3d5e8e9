#include "config/persistent_config.h"

#include <utility>

namespace plovex::config {

namespace {

void PutIfSet(json::Value& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

Status DecodeClient(const std::string& id, const json::Value& v, ClientConfig* out) {
  if (!v.is_object() && !v.is_null()) {
    return Status::Error("client " + id + " is not an object");
  }
  Status s = json::GetString(v, "tokenHash", &out->TokenHash);
  if (s.ok()) s = json::GetString(v, "origin", &out->Origin);
  if (s.ok()) s = json::GetString(v, "pairedAt", &out->PairedAt);
  return s;
}

Status DecodeFleet(const json::Value& v, FleetConfig* out) {
  if (!v.is_object()) return Status::Error("\"fleet\" is not an object");
  Status s = json::GetString(v, "agentId", &out->AgentID);
  if (s.ok()) s = json::GetString(v, "displayName", &out->DisplayName);
  if (s.ok()) s = json::GetString(v, "cloudBaseURL", &out->CloudBaseURL);
  if (s.ok()) s = json::GetString(v, "deviceToken", &out->DeviceToken);
  if (s.ok()) s = json::GetString(v, "updateChannel", &out->UpdateChannel);
  return s;
}

Status DecodeInto(const json::Value& root, PersistentConfig* out) {
  if (root.is_null()) return Status::OK();
  if (!root.is_object()) return Status::Error("the file does not hold a JSON object");

  Status s = json::GetString(root, "tokenHash", &out->TokenHash);
  if (s.ok()) s = json::GetString(root, "clientId", &out->ClientID);
  if (!s.ok()) return s;

  if (json::Has(root, "clients")) {
    const json::Value& clients = root["clients"];
    if (!clients.is_object()) return Status::Error("\"clients\" is not an object");
    out->Clients.clear();
    for (const auto& [id, value] : clients.items()) {
      ClientConfig client;
      s = DecodeClient(id, value, &client);
      if (!s.ok()) return s;
      out->Clients[id] = std::move(client);
    }
  } else if (root.contains("clients")) {
    out->Clients.clear();  // "clients": null
  }

  s = json::GetStringList(root, "allowedOrigins", &out->AllowedOrigins);
  if (s.ok()) s = json::GetString(root, "pairingCode", &out->PairingCode);
  if (s.ok()) s = json::GetBool(root, "lanShareEnabled", &out->LanShareEnabled);
  if (!s.ok()) return s;
  if (json::Has(root, "fleet")) {
    s = DecodeFleet(root["fleet"], &out->Fleet);
    if (!s.ok()) return s;
  }
  s = json::GetString(root, "tenantUrl", &out->TenantURL);
  if (s.ok()) s = json::GetString(root, "sharedSecret", &out->SharedSecret);
  return s;
}

}  // namespace

json::Value EncodeClientConfig(const ClientConfig& client) {
  json::Value obj = json::Value::object();
  obj["tokenHash"] = client.TokenHash;
  PutIfSet(obj, "origin", client.Origin);
  PutIfSet(obj, "pairedAt", client.PairedAt);
  return obj;
}

json::Value EncodeFleetConfig(const FleetConfig& fleet) {
  json::Value obj = json::Value::object();
  PutIfSet(obj, "agentId", fleet.AgentID);
  PutIfSet(obj, "displayName", fleet.DisplayName);
  PutIfSet(obj, "cloudBaseURL", fleet.CloudBaseURL);
  PutIfSet(obj, "deviceToken", fleet.DeviceToken);
  PutIfSet(obj, "updateChannel", fleet.UpdateChannel);
  return obj;
}

json::Value EncodePersistentConfig(const PersistentConfig& config) {
  json::Value obj = json::Value::object();
  PutIfSet(obj, "tokenHash", config.TokenHash);
  PutIfSet(obj, "clientId", config.ClientID);
  if (!config.Clients.empty()) {
    json::Value clients = json::Value::object();
    for (const auto& [id, client] : config.Clients) {  // std::map: ascending byte order
      clients[id] = EncodeClientConfig(client);
    }
    obj["clients"] = std::move(clients);
  }
  if (!config.AllowedOrigins.empty()) obj["allowedOrigins"] = config.AllowedOrigins;
  obj["pairingCode"] = config.PairingCode;
  if (config.LanShareEnabled) obj["lanShareEnabled"] = true;
  obj["fleet"] = EncodeFleetConfig(config.Fleet);
  PutIfSet(obj, "tenantUrl", config.TenantURL);
  PutIfSet(obj, "sharedSecret", config.SharedSecret);
  return obj;
}

Result<PersistentConfig> DecodePersistentConfig(std::string_view text, PersistentConfig defaults) {
  Result<json::Value> root = json::Parse(text);
  if (!root.ok()) return root.status().Wrap("parse config");
  Status s = DecodeInto(*root, &defaults);
  if (!s.ok()) return s.Wrap("parse config");
  return defaults;
}

}  // namespace plovex::config
