/*
 * Converts the configuration record to and from JSON. Decoding parses the text, writes the members
 * it finds over a record supplied by the caller and stops at the first error, which the outermost
 * function prefixes with "parse config". Encoding builds one object from the record with the help
 * of the client and fleet encoders; the order of the assignments is the order of the members in
 * the file.
 */
#include "config/persistent_config.h"

#include <utility>

namespace plovex::config {

namespace {

// An empty string leaves no key behind, so on decoding the member takes whatever the defaults
// hold.
void PutIfSet(json::Value& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

Status DecodeClient(const std::string& id, const json::Value& v, ClientConfig* out) {
  // Null is let through like an object; a string, as in {"a": "h"}, is an error that names the
  // client id.
  if (!v.is_object() && !v.is_null()) {
    return Status::Error("client " + id + " is not an object");
  }
  Status s = json::GetString(v, "tokenHash", &out->token_hash);
  // Each read runs only while the earlier ones succeeded, so the status returned is that of the
  // first failure.
  if (s.ok()) s = json::GetString(v, "origin", &out->origin);
  if (s.ok()) s = json::GetString(v, "pairedAt", &out->paired_at);
  return s;
}

Status DecodeFleet(const json::Value& v, FleetConfig* out) {
  if (!v.is_object()) return Status::Error("\"fleet\" is not an object");
  Status s = json::GetString(v, "agentId", &out->agent_id);
  if (s.ok()) s = json::GetString(v, "displayName", &out->display_name);
  if (s.ok()) s = json::GetString(v, "cloudBaseURL", &out->cloud_base_url);
  if (s.ok()) s = json::GetString(v, "deviceToken", &out->device_token);
  if (s.ok()) s = json::GetString(v, "updateChannel", &out->update_channel);
  return s;
}

Status DecodeInto(const json::Value& root, PersistentConfig* out) {
  // A file holding just null sets nothing: the record stays as it was passed in.
  if (root.is_null()) return Status::OK();
  if (!root.is_object()) return Status::Error("the file does not hold a JSON object");

  Status s = json::GetString(root, "tokenHash", &out->token_hash);
  if (s.ok()) s = json::GetString(root, "clientId", &out->client_id);
  // `s` is assigned again for each client below, so an error has to leave here or it would be
  // lost.
  if (!s.ok()) return s;

  if (json::Has(root, "clients")) {
    const json::Value& clients = root["clients"];
    if (!clients.is_object()) return Status::Error("\"clients\" is not an object");
    // Clients are replaced whole, not merged: a default client "x" and a file listing only "a"
    // leave just "a".
    out->clients.clear();
    for (const auto& [id, value] : clients.items()) {
      ClientConfig client;
      s = DecodeClient(id, value, &client);
      if (!s.ok()) return s;
      out->clients[id] = std::move(client);
    }
  } else if (root.contains("clients")) {
    // Differs from a missing key, which keeps the default clients.
    out->clients.clear();  // "clients": null
  }

  s = json::GetStringList(root, "allowedOrigins", &out->allowed_origins);
  if (s.ok()) s = json::GetString(root, "pairingCode", &out->pairing_code);
  if (s.ok()) s = json::GetBool(root, "lanShareEnabled", &out->lan_share_enabled);
  if (!s.ok()) return s;
  if (json::Has(root, "fleet")) {
    // Decodes over the fleet already in the record, so members the file leaves out keep their
    // defaults, unlike the clients above.
    s = DecodeFleet(root["fleet"], &out->fleet);
    if (!s.ok()) return s;
  }
  s = json::GetString(root, "tenantUrl", &out->tenant_url);
  if (s.ok()) s = json::GetString(root, "sharedSecret", &out->shared_secret);
  return s;
}

}  // namespace

json::Value EncodeClientConfig(const ClientConfig& client) {
  json::Value obj = json::Value::object();
  obj["tokenHash"] = client.token_hash;
  PutIfSet(obj, "origin", client.origin);
  PutIfSet(obj, "pairedAt", client.paired_at);
  return obj;
}

json::Value EncodeFleetConfig(const FleetConfig& fleet) {
  json::Value obj = json::Value::object();
  PutIfSet(obj, "agentId", fleet.agent_id);
  PutIfSet(obj, "displayName", fleet.display_name);
  PutIfSet(obj, "cloudBaseURL", fleet.cloud_base_url);
  PutIfSet(obj, "deviceToken", fleet.device_token);
  PutIfSet(obj, "updateChannel", fleet.update_channel);
  return obj;
}

json::Value EncodePersistentConfig(const PersistentConfig& config) {
  json::Value obj = json::Value::object();
  PutIfSet(obj, "tokenHash", config.token_hash);
  PutIfSet(obj, "clientId", config.client_id);
  if (!config.clients.empty()) {
    json::Value clients = json::Value::object();
    for (const auto& [id, client] : config.clients) {  // std::map: ascending byte order
      clients[id] = EncodeClientConfig(client);
    }
    obj["clients"] = std::move(clients);
  }
  if (!config.allowed_origins.empty()) obj["allowedOrigins"] = config.allowed_origins;
  obj["pairingCode"] = config.pairing_code;
  if (config.lan_share_enabled) obj["lanShareEnabled"] = true;
  obj["fleet"] = EncodeFleetConfig(config.fleet);
  PutIfSet(obj, "tenantUrl", config.tenant_url);
  PutIfSet(obj, "sharedSecret", config.shared_secret);
  return obj;
}

Result<PersistentConfig> DecodePersistentConfig(std::string_view text, PersistentConfig defaults) {
  Result<json::Value> root = json::Parse(text);
  if (!root.ok()) return root.status().Wrap("parse config");
  // `defaults` is this function's own copy, so an error halfway through never shows the caller a
  // partly filled record.
  Status s = DecodeInto(*root, &defaults);
  if (!s.ok()) return s.Wrap("parse config");
  return defaults;
}

}  // namespace plovex::config
