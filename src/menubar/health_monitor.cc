/*
 * Turns each poll into a PollOutcome by comparing it with what earlier polls left in the members.
 * The notification branches therefore run before failed_job_count_ and was_healthy_ are
 * overwritten at the end.
 */
#include "menubar/health_monitor.h"

#include "menubar/texts.h"

namespace plovex::menubar {

PollOutcome HealthMonitor::Apply(const std::optional<json::Value>& document, bool agent_running) {
  using Kind = Notification::Kind;
  PollOutcome out;
  if (!document) {
    out.lines = UnavailableLines();
    out.tray = UnavailableState();
    // was_healthy_ starts false, so an agent that is down at launch raises no notification and
    // later no "running again" either.
    if (was_healthy_) {
      out.notification =
          Notification{Kind::kUnavailable, text::kUnavailableTitle, text::kUnavailableMessage};
      unavailable_shown_ = true;
    }
    was_healthy_ = false;
    out.start_agent = !agent_running;
    return out;
  }
  HealthReading reading = ReadHealth(*document);
  if (reading.version) running_version_ = reading.version;
  out.lines = std::move(reading.lines);
  // The lines have been moved out by now, so StateOf must not depend on reading.lines.
  out.tray = StateOf(reading);
  if (!was_healthy_ && unavailable_shown_) {
    out.notification =
        Notification{Kind::kRunningAgain, text::kRunningAgainTitle, text::kRunningAgainMessage};
    unavailable_shown_ = false;
  } else if (was_healthy_ && reading.failed_count > failed_job_count_) {
    // Without a document the old count stays, but the was_healthy_ test keeps a rise across the
    // gap quiet.
    out.notification =
        Notification{Kind::kJobFailed, text::kJobFailedTitle, text::kJobFailedMessage};
  }

  // Episodes: a printer no longer listed has ended its episode.
  std::set<std::string> listed;
  std::vector<PrinterNeed> fresh;
  for (const PrinterNeed& p : reading.printers_needing_attention) {
    listed.insert(p.id);
    if (!notified_printers_.contains(p.id)) fresh.push_back(p);
  }
  std::erase_if(notified_printers_, [&](const std::string& id) { return !listed.contains(id); });
  if (!out.notification && !fresh.empty()) {
    out.notification = Notification{Kind::kPrinterAttention, text::kPrinterAttentionTitle,
                                    PrinterNeedsText(fresh)};
    // Ids are recorded only once their notification is really set; otherwise they would be lost
    // instead of staying fresh.
    for (const PrinterNeed& p : fresh) notified_printers_.insert(p.id);
  }

  failed_job_count_ = reading.failed_count;
  was_healthy_ = true;
  return out;
}

}  // namespace plovex::menubar
