#pragma once
// The four information lines of the tray menu and how a health document becomes them.
//
// A health document is the JSON object the agent serves at "/v1/health". Only these
// keys are read: "version", "pairingCode", "clientCount", "paired", "printerCount",
// "queued"/"failed" inside "queue", "failedJobs"/"printers" inside "attention" and
// "lanShareBlocked" (a text: another program answers in the agent's place; the status
// line shows it instead of "Running", at most kMaxWarningBytes of it). A key that is
// missing or null reads as absent.
// The queue line: "Queue: 2 queued · 1 needs attention" ("· 3 need attention"; nothing
// after the queued count at 0) when "attention" has "failedJobs", the agent's count of
// jobs that ended without printing (the same count as the job notification's);
// otherwise "Queue: 2 queued · 1 failed" from "queue". Values of an unexpected type
// never stop the program:
// - Shown values ("version", "pairingCode", "printerCount", "queued", "failed"): a text
//   is shown as it is, a number in decimal (an integral number without a fraction
//   part); a boolean, object or array counts as absent.
// - Counted values ("clientCount", "failed"): the integer value of a number (a
//   fraction is cut off, out-of-range values are clamped); any other type counts as 0.
// - "paired": true only for the JSON value true.
// - "queue" that is not an object counts as absent.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace plovex::menubar {

struct MenuLines {
  std::string status;    // statusMenuItem
  std::string pairing;   // pairingMenuItem
  std::string printers;  // printersMenuItem
  std::string queue;     // queueMenuItem

  friend bool operator==(const MenuLines&, const MenuLines&) = default;
};

// The lines at launch, before the first poll result.
MenuLines CheckingLines();
// The lines after a poll without a health document.
MenuLines UnavailableLines();

// A printer the agent reports under "attention" (only entries with a text "id" and a
// non-empty list of text reasons count; "name" falls back to the id, "words" to the
// first reason as it is).
struct PrinterNeed {
  std::string id;
  std::string name;
  std::vector<std::string> reasons;
  std::string words;  // the agent's words for the reasons ("Out of paper")

  friend bool operator==(const PrinterNeed&, const PrinterNeed&) = default;
};

// What one health document says.
inline constexpr size_t kMaxWarningBytes = 200;

struct HealthReading {
  MenuLines lines;
  // "lanShareBlocked" when it is a non-empty text (then also `lines.status`).
  std::optional<std::string> warning;
  // Set when "version" is a non-empty text.
  std::optional<std::string> version;
  // Failed jobs needing a look: "failedJobs" inside "attention" when that is present,
  // otherwise the "failed" count inside "queue"; 0 when both are absent.
  int64_t failed_count = 0;
  // "printers" inside "attention", in the document's order.
  std::vector<PrinterNeed> printers_needing_attention;
  // "printerCount" when it is a number.
  std::optional<int64_t> printer_count;
};

// `document` must be a JSON object (see ParseHealthBody).
HealthReading ReadHealth(const json::Value& document);

// The health document in a response body, or nothing when the body is not a JSON
// object. A body larger than kMaxHealthBodyBytes is not a document either.
std::optional<json::Value> ParseHealthBody(std::string_view body);
inline constexpr size_t kMaxHealthBodyBytes = 1 << 20;

}  // namespace plovex::menubar
