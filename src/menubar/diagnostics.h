#pragma once
// The diagnostics file that "Export Diagnostics…" saves: one JSON object with the
// four keys "generatedAt" (UTC, whole seconds, suffix Z), "health" (the agent's
// health answer parsed and written back, {} when the body was not JSON),
// kOsVersionKey (the operating system's version as shown to people) and
// "applicationPath". Written indented by two spaces. The health answer's
// "pairingCode" is replaced by kRedacted: the file is meant to be sent to support.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/time_format.h"

namespace plovex::menubar {

#ifdef __APPLE__
inline constexpr char kOsVersionKey[] = "macOSVersion";
#else
inline constexpr char kOsVersionKey[] = "osVersion";
#endif
inline constexpr char kRedacted[] = "(redacted)";
inline constexpr char kDiagnosticsFileName[] = "plovex-print-agent-diagnostics.json";

struct DiagnosticsFacts {
  std::string os_version;
  std::string application_path;
};

json::Value BuildDiagnostics(std::string_view health_body, SystemTime now,
                             const DiagnosticsFacts& facts);
// Adds the agent's support answer ("/v1/support") to `diagnostics`: "log" (its text
// lines) and "failedJobs" (each entry's "id", "printer", "error" and "time" only), both
// empty arrays when the body is not a support object (agent not answering, an older
// agent). The exported file then has six keys.
void AddSupport(json::Value& diagnostics, std::string_view support_body);
inline constexpr size_t kMaxSupportBodyBytes = 4 << 20;

// The file's bytes.
std::string EncodeDiagnostics(const json::Value& diagnostics);

}  // namespace plovex::menubar
