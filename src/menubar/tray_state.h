#pragma once
// What the tray icon shows at a glance: one of three looks and a tooltip in words.
//
// - kNormal: the agent answers and nothing needs a person. Tooltip "Ready · 2
//   printers" ("Ready · 1 printer"; "Ready" without a printer count).
// - kAttention: the agent answers and reports another program in its place
//   (HealthReading::warning), jobs that ended without printing or printers that need a
//   person. Tooltip: the warning, one line per printer, "<the agent's words for its
//   reasons>: <name>" ("Out of paper: Front Desk"), then "1 print job needs attention"
//   / "N print jobs need attention".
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

// The state for an answering agent's health reading.
TrayState StateOf(const HealthReading& reading);
// The state while the agent does not answer.
TrayState UnavailableState();
// "Out of paper: Front Desk" for each printer, one per line.
std::string PrinterNeedsText(const std::vector<PrinterNeed>& printers);

}  // namespace plovex::menubar
