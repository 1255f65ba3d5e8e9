#include "menubar/health_monitor.h"

#include "menubar/texts.h"

namespace plovex::menubar {

PollOutcome HealthMonitor::Apply(const std::optional<json::Value>& document, bool agent_running) {
  PollOutcome out;
  if (!document) {
    out.lines = UnavailableLines();
    if (was_healthy_)
      out.notification = Notification{text::kUnavailableTitle, text::kUnavailableMessage};
    was_healthy_ = false;
    out.start_agent = !agent_running;
    return out;
  }
  HealthReading reading = ReadHealth(*document);
  if (reading.version) running_version_ = reading.version;
  out.lines = std::move(reading.lines);
  if (was_healthy_ && reading.failed_count > failed_job_count_) {
    out.notification = Notification{text::kJobFailedTitle, text::kJobFailedMessage};
  }
  failed_job_count_ = reading.failed_count;
  was_healthy_ = true;
  return out;
}

}  // namespace plovex::menubar
