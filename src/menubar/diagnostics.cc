#include "menubar/diagnostics.h"

#include <chrono>

#include "menubar/menu_lines.h"

namespace plovex::menubar {

json::Value BuildDiagnostics(std::string_view health_body, SystemTime now,
                             const DiagnosticsFacts& facts) {
  json::Value health = json::Value::object();
  if (health_body.size() <= kMaxHealthBodyBytes) {
    json::Value parsed = json::Value::parse(health_body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) health = std::move(parsed);
  }
  // The file is meant to be passed on; the pairing code would let its reader pair.
  if (health.is_object() && health.contains("pairingCode")) health["pairingCode"] = kRedacted;
  json::Value d = json::Value::object();
  d["generatedAt"] = FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(now));
  d["health"] = std::move(health);
  d[kOsVersionKey] = facts.os_version;
  d["applicationPath"] = facts.application_path;
  return d;
}

std::string EncodeDiagnostics(const json::Value& diagnostics) {
  return json::EncodeFile(diagnostics) + "\n";
}

}  // namespace plovex::menubar
