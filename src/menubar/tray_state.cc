#include "menubar/tray_state.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "menubar/texts.h"

namespace plovex::menubar {

std::string ReasonWords(std::string_view reason) {
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (HasSuffix(reason, suffix)) {
      reason.remove_suffix(suffix.size());
      break;
    }
  }
  struct Words {
    std::string_view reason;
    const char* words;
  };
  static constexpr Words kWords[] = {
      {"media-empty", text::kReasonPaperOut},
      {"media-needed", text::kReasonPaperOut},
      {"media-jam", text::kReasonPaperJam},
      {"door-open", text::kReasonDoorOpen},
      {"cover-open", text::kReasonDoorOpen},
      {"interlock-open", text::kReasonDoorOpen},
      {"offline", text::kReasonOffline},
      {"shutdown", text::kReasonOffline},
      {"paused", text::kReasonPaused},
      {"toner-empty", text::kReasonTonerOut},
      {"marker-supply-empty", text::kReasonTonerOut},
      {"input-tray-missing", text::kReasonTrayMissing},
      {"output-area-full", text::kReasonOutputFull},
      {"marker-waste-full", text::kReasonWasteFull},
  };
  for (const Words& w : kWords) {
    if (w.reason == reason) return w.words;
  }
  return text::kReasonOther;
}

std::string PrinterNeedsText(const std::vector<PrinterNeed>& printers) {
  std::string out;
  for (const PrinterNeed& p : printers) {
    if (!out.empty()) out += '\n';
    out += fmt::format(text::kPrinterNeed, ReasonWords(p.reasons.front()), p.name);
  }
  return out;
}

TrayState StateOf(const HealthReading& reading) {
  TrayState state;
  std::string words = PrinterNeedsText(reading.printers_needing_attention);
  if (reading.warning) words = words.empty() ? *reading.warning : *reading.warning + '\n' + words;
  if (reading.failed_count > 0) {
    if (!words.empty()) words += '\n';
    words += reading.failed_count == 1 ? std::string(text::kOneJobFailed)
                                       : fmt::format(text::kJobsFailed, reading.failed_count);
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
