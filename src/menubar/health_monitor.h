#pragma once
// The health poll's decisions: from a poll outcome (a health document or none) to the
// menu lines, at most one notification and whether to start the agent.
//
// State: whether the last poll produced a document (`was_healthy`), the failed-job
// count of the last document and the last non-empty agent version. "Print Agent
// unavailable" is raised once per change from answering to not answering; "Print job
// failed" only when the failed count rose between two consecutive answering polls.
// A poll without a document asks for an agent start when the agent process is not
// running; a document never does.
//
// Thread safety: none; the owner (the application's main thread) serialises calls.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "menubar/menu_lines.h"

namespace plovex::menubar {

struct Notification {
  std::string title;
  std::string message;

  friend bool operator==(const Notification&, const Notification&) = default;
};

struct PollOutcome {
  MenuLines lines;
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
  int64_t failed_job_count_ = 0;
  std::optional<std::string> running_version_;
};

}  // namespace plovex::menubar
