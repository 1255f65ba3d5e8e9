#pragma once
// What the tray icon shows at a glance: one of three looks and a tooltip in words.
//
// - kNormal: the agent answers and nothing needs a person. Tooltip "Ready · 2
//   printers" ("Ready · 1 printer"; "Ready" without a printer count).
// - kAttention: the agent answers and reports another program in its place
//   (HealthReading::warning), failed jobs or printers that need a person. Tooltip: the
//   warning, one line per printer, "<first reason in words>: <name>" ("Paper out:
//   Front Desk"), then "1 print job failed" / "N print jobs failed".
// - kUnavailable: the agent does not answer (not running, missing, hanging). Tooltip
//   "Agent not running".
// Every tooltip starts with the product name on a line of its own.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "menubar/menu_lines.h"

namespace plovex::menubar {

enum class TrayLook { kNormal, kAttention, kUnavailable };

struct TrayState {
  TrayLook look = TrayLook::kUnavailable;
  std::string tooltip;

  friend bool operator==(const TrayState&, const TrayState&) = default;
};

// A printer state reason in words: "media-empty-error" -> "Paper out". The "-error",
// "-warning" and "-report" suffixes are ignored; an unknown reason reads "Needs
// attention".
std::string ReasonWords(std::string_view reason);

// The state for an answering agent's health reading.
TrayState StateOf(const HealthReading& reading);
// The state while the agent does not answer.
TrayState UnavailableState();
// "Paper out: Front Desk" for each printer, one per line.
std::string PrinterNeedsText(const std::vector<PrinterNeed>& printers);

}  // namespace plovex::menubar
