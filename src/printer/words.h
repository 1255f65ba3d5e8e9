#pragma once
// The words people read about printers and print queues: the IPP state reason
// keywords (printer-state-reasons and job-state-reasons) in plain English, a
// printer's state in words, and the failures of the print roads without socket
// addresses or repeated prefixes. The status page, the JavaScript client (through the
// API's "words" members) and the tray (through health) show these texts and make none
// of their own, so they all say the same.
//
// Reasons: a keyword is looked up without its "-error", "-warning" or "-report"
// suffix. A known keyword has a phrase that reads after a colon ("Waiting in Office:
// out of paper"): lower case, no final full stop; or none when it tells a person
// nothing ("job-printing", "processing-to-stop-point", "none": routine). An unknown
// keyword is its own words, verbatim, suffix and all.
//
// Thread safety: pure functions over values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "printer/printer.h"

namespace plovex::printer {

// The phrase of one reason: empty for a routine one, the keyword itself when unknown.
std::string ReasonWords(std::string_view reason);
// The phrases of `reasons` in their order, routine ones left out, each phrase once,
// joined by ", "; empty when none is left.
std::string ReasonsWords(const std::vector<std::string>& reasons);
// True for a printer state reason that needs a person: empty paper or toner, a jam,
// an open door or cover, an offline, switched-off or paused printer, a missing tray,
// a full output bin or waste container (any suffix: "media-empty-error").
bool NeedsAttention(std::string_view reason);
// True for a job state reason that says the printer or the print queue refused the
// document: it cannot read, convert or print it ("document-format-error",
// "document-unprintable-error", "unsupported-document-format", ...).
bool IsRefusal(std::string_view reason);
bool AnyRefusal(const std::vector<std::string>& reasons);

// `phrase` with its first letter in upper case (ASCII), for a phrase that stands
// alone ("Out of paper").
std::string Capitalized(std::string_view phrase);

// A print queue's state in words.
struct PrinterWords {
  // "Ready" (idle), "Printing" (processing), "Paused" (stopped with "paused"),
  // "Stopped" (stopped otherwise), or "Not accepting jobs" whatever the state when
  // the queue refuses new jobs.
  std::string label;
  // The label, then ": " and the words of the reasons when any is left ("Paused:
  // out of paper"); "paused" is not repeated after "Paused".
  std::string text;
  // A reason needs a person (NeedsAttention), or the queue refuses new jobs.
  bool attention = false;

  friend bool operator==(const PrinterWords&, const PrinterWords&) = default;
};

// Nothing when the printing system did not tell the state (Info::state empty).
std::optional<PrinterWords> WordsOf(const Info& info);
// {"label", "text"} and "attention": true only when set.
json::Value ToJson(const PrinterWords& words);

// A failure of a print road (a failed job's stored "error") as people read it: the
// cause without the socket addresses of "dial tcp ...", "write tcp ...->...", without
// a repeated "lp: " and lp's "Error - " and ": exit status N", socket errors in words
// ("connection refused": "the printer refused the connection"), first letter in lower
// case, no final full stop. Any other text is kept as it is.
std::string FailureWords(std::string_view error);

}  // namespace plovex::printer
