#pragma once
// The records kept in "config.json" and their file form.
//
// PersistentConfig is the whole file; ClientConfig one paired client; FleetConfig the
// cloud fleet enrollment. EncodePersistentConfig builds the JSON object with members
// in declared order, omitting the members that are written only when set (see the
// comments on each member); "pairingCode" and "fleet" are always written, "fleet" as
// an object ({} when empty), "clients" in ascending byte order of the client id.
//
// DecodePersistentConfig reads a file's text over a record of defaults: members
// present in the file replace the defaults (an "allowedOrigins" list replaces the
// default list whole), absent or null members keep them, unknown keys are ignored.
// The text must be exactly one JSON object (or null); anything else — a syntax error,
// trailing content, a member of the wrong type — is an error of the form
// "parse config: ...". Invalid UTF-8 inside strings becomes U+FFFD.
//
// Thread safety: plain values and pure functions.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace plovex::config {

struct ClientConfig {
  std::string token_hash;  // "tokenHash", always written: SHA-256 of the token, 64 hex
  std::string origin;      // "origin", when non-empty
  std::string paired_at;   // "pairedAt", when non-empty: RFC 3339, whole seconds, local offset

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// Every member is written only when non-empty.
struct FleetConfig {
  std::string agent_id;        // "agentId"
  std::string display_name;    // "displayName"
  std::string cloud_base_url;  // "cloudBaseURL"
  std::string device_token;    // "deviceToken"
  std::string update_channel;  // "updateChannel"

  // Enrolled exactly when both the base URL and the device token are set.
  bool Enrolled() const { return !cloud_base_url.empty() && !device_token.empty(); }

  friend bool operator==(const FleetConfig&, const FleetConfig&) = default;
};

struct PersistentConfig {
  std::string token_hash;                       // "tokenHash", when non-empty (legacy mirror)
  std::string client_id;                        // "clientId", when non-empty (legacy mirror)
  std::map<std::string, ClientConfig> clients;  // "clients", when it has members
  std::vector<std::string> allowed_origins;     // "allowedOrigins", when non-empty
  std::string pairing_code;                     // "pairingCode", always
  bool lan_share_enabled = false;               // "lanShareEnabled", when true
  FleetConfig fleet;                            // "fleet", always, as an object
  std::string tenant_url;                       // "tenantUrl", when non-empty
  std::string shared_secret;                    // "sharedSecret", when non-empty

  friend bool operator==(const PersistentConfig&, const PersistentConfig&) = default;
};

// One client as written in the file and in the pairing list of the API.
json::Value EncodeClientConfig(const ClientConfig& client);
json::Value EncodeFleetConfig(const FleetConfig& fleet);
json::Value EncodePersistentConfig(const PersistentConfig& config);

Result<PersistentConfig> DecodePersistentConfig(std::string_view text, PersistentConfig defaults);

}  // namespace plovex::config
