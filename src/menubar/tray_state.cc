#include "menubar/tray_state.h"

#include <fmt/format.h>

#include "menubar/texts.h"

namespace plovex::menubar {

std::string PrinterNeedsText(const std::vector<PrinterNeed>& printers) {
  std::string out;
  for (const PrinterNeed& p : printers) {
    if (!out.empty()) out += '\n';
    out += fmt::format(text::kPrinterNeed, p.words, p.name);
  }
  return out;
}

TrayState StateOf(const HealthReading& reading) {
  TrayState state;
  std::string words = PrinterNeedsText(reading.printers_needing_attention);
  if (reading.warning) words = words.empty() ? *reading.warning : *reading.warning + '\n' + words;
  if (reading.failed_count > 0) {
    if (!words.empty()) words += '\n';
    words += reading.failed_count == 1
                 ? std::string(text::kOneJobNeedsAttention)
                 : fmt::format(text::kJobsNeedAttention, reading.failed_count);
  }
  if (!words.empty()) {
    state.look = TrayLook::kAttention;
  } else {
    state.look = TrayLook::kNormal;
    words = text::kReady;
    if (reading.printer_count && *reading.printer_count == 1) {
      words += fmt::format(text::kReadyOnePrinter, 1);
    } else if (reading.printer_count && *reading.printer_count > 1) {
      words += fmt::format(text::kReadyPrinters, *reading.printer_count);
    }
  }
  state.tooltip = std::string(text::kProductName) + "\n" + words;
  return state;
}

TrayState UnavailableState() {
  return {TrayLook::kUnavailable, std::string(text::kProductName) + "\n" + text::kAgentNotRunning};
}

}  // namespace plovex::menubar
