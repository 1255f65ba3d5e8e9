#pragma once
// The health poll's decisions: from a poll outcome (a health document or none) to the
// menu lines, the tray icon's state, at most one notification and whether to start
// the agent.
//
// State: whether the last poll produced a document (`was_healthy`), the failed-job
// count of the last document, the last non-empty agent version, whether the
// unavailable notification is showing and the printers already notified in their
// current episode.
//
// Notifications (the application shows one at a time: each replaces the previous):
// - kUnavailable "Print Agent unavailable": once per change from answering to not
//   answering.
// - kRunningAgain "Print Agent is running again": at the first answer after a
//   kUnavailable notification.
// - kJobFailed "Print job not printed": when the count of jobs that ended without
//   printing (the failed count) rose between two consecutive answering polls.
// - kPrinterAttention "Printer needs attention": once per episode of a printer (from
//   the first document that lists it under "attention" until one that does not; a
//   poll without a document neither starts nor ends one), with the printers new to
//   their episode as "Out of paper: Front Desk" lines. When another notification takes a
//   poll, the printers wait for the next poll.
// A poll without a document asks for an agent start when the agent process is not
// running; a document never does.
//
// Thread safety: none; the owner (the application's main thread) serialises calls.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "menubar/menu_lines.h"
#include "menubar/tray_state.h"

namespace plovex::menubar {

struct Notification {
  enum class Kind { kUnavailable, kRunningAgain, kJobFailed, kPrinterAttention };

  Kind kind = Kind::kUnavailable;
  std::string title;
  std::string message;

  friend bool operator==(const Notification&, const Notification&) = default;
};

struct PollOutcome {
  MenuLines lines;
  TrayState tray;
  std::optional<Notification> notification;
  bool start_agent = false;
};

class HealthMonitor {
 public:
  // `document` is the parsed health object, or nothing when the poll failed or the
  // body was not a JSON object. `agent_running`: whether the agent process is alive.
  PollOutcome Apply(const std::optional<json::Value>& document, bool agent_running);

  bool was_healthy() const { return was_healthy_; }
  int64_t failed_job_count() const { return failed_job_count_; }
  // The agent version of the last document with a non-empty "version"; never cleared.
  const std::optional<std::string>& running_version() const { return running_version_; }

 private:
  bool was_healthy_ = false;
  bool unavailable_shown_ = false;
  int64_t failed_job_count_ = 0;
  std::optional<std::string> running_version_;
  std::set<std::string> notified_printers_;
};

}  // namespace plovex::menubar
