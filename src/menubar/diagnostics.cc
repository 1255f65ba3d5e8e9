/*
 * Builds the diagnostics file from the agent's health answer, facts about the machine and,
 * optionally, the support answer. BuildDiagnostics() makes the object, AddSupport() extends it in
 * place, and EncodeDiagnostics() turns it into text. Bodies that are too large or don't parse are
 * replaced by empty values, so a file can still be written when the agent gives no usable answer.
 */
#include "menubar/diagnostics.h"

#include <chrono>

#include "menubar/menu_lines.h"

namespace plovex::menubar {

json::Value BuildDiagnostics(std::string_view health_body, SystemTime now,
                             const DiagnosticsFacts& facts) {
  // Stays an empty object if the body is oversized or malformed. Valid JSON of another type is
  // kept as it is.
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

void AddSupport(json::Value& diagnostics, std::string_view support_body) {
  // Stays null for an oversized body, and both lists are then written empty.
  json::Value support;
  if (support_body.size() <= kMaxSupportBodyBytes) {
    support = json::Value::parse(support_body, nullptr, /*allow_exceptions=*/false);
  }
  json::Value log = json::Value::array();
  json::Value failed = json::Value::array();
  if (support.is_object()) {
    if (auto it = support.find("log"); it != support.end() && it->is_array()) {
      for (const json::Value& line : *it) {
        if (line.is_string()) log.push_back(line);
      }
    }
    if (auto it = support.find("failedJobs"); it != support.end() && it->is_array()) {
      for (const json::Value& job : *it) {
        if (!job.is_object()) continue;
        json::Value kept = json::Value::object();
        // Only these four fields are copied, and only as strings; anything else in a job is left
        // out of the file.
        for (const char* key : {"id", "printer", "error", "time"}) {
          if (auto field = job.find(key); field != job.end() && field->is_string()) {
            kept[key] = *field;
          }
        }
        failed.push_back(std::move(kept));
      }
    }
  }
  diagnostics["failedJobs"] = std::move(failed);
  diagnostics["log"] = std::move(log);
}

std::string EncodeDiagnostics(const json::Value& diagnostics) {
  return json::EncodeFile(diagnostics) + "\n";
}

}  // namespace plovex::menubar
