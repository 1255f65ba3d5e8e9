#include "menubar/supervision.h"

#include <unistd.h>

#include <optional>

#include "common/host_port.h"
#include "common/strings.h"
#include "common/user_dirs.h"
#include "net/socket_owner.h"

namespace plovex::menubar {

StartStep DecideStart(bool agent_running, bool executable_present, bool other_agent_answers) {
  if (agent_running) return StartStep::kAlreadyRunning;
  // Tested before the executable, so a missing file is not reported while another agent answers.
  if (other_agent_answers) return StartStep::kOtherAgentAnswers;
  if (!executable_present) return StartStep::kExecutableMissing;
  return StartStep::kLaunch;
}

PollSource ClassifyPoll(bool answered, bool own_agent_running,
                        const std::function<bool()>& agent_on_port_is_ours) {
  if (!answered) return PollSource::kNone;
  if (own_agent_running) return PollSource::kOwn;
  return agent_on_port_is_ours() ? PollSource::kSameUser : PollSource::kOtherUser;
}

bool AgentOnPortIsOurs(int port) { return TrustAgentListener(port); }

std::vector<std::string> AgentEnvironment(const std::vector<std::string>& app_environment,
                                          const std::string& temp_dir) {
  std::vector<std::string> env;
  env.reserve(app_environment.size() + 1);
  bool replaced = false;
  for (const std::string& entry : app_environment) {
    if (HasPrefix(entry, "TMPDIR=")) {
      // Drops later duplicates, so the agent sees one TMPDIR, at the first one's position.
      if (replaced) continue;
      env.push_back("TMPDIR=" + temp_dir);
      replaced = true;
    } else {
      env.push_back(entry);
    }
  }
  if (!replaced) env.push_back("TMPDIR=" + temp_dir);
  return env;
}

bool TrustAgentListener(int port) {
  // Keeps the cast below from wrapping: 65536 would become port 0.
  if (port <= 0 || port > 65535) return true;
  auto owner = net::TcpListenerOwner(static_cast<uint16_t>(port));
  return !owner.ok() || *owner == static_cast<uint32_t>(geteuid());
}

std::string AgentBaseUrl(const char* listen_address) {
  int port = kDefaultAgentPort;
  if (listen_address != nullptr && *listen_address != '\0') {
    auto split = SplitHostPort(listen_address);
    std::optional<int> value = split.ok() ? ParsePort(split->port) : std::nullopt;
    if (value && *value > 0) port = *value;
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

Result<std::string> AgentDataFolder() {
  auto dir = UserConfigDir();
  if (!dir.ok()) return dir.status();
  return *dir + "/Plovex/PrintAgent";
}

// Each true result needs one End(); a false one needs none, as nothing was counted.
bool PollGate::TryBegin() {
  if (outstanding_ >= kMaxOutstandingPolls) return false;
  ++outstanding_;
  return true;
}

void PollGate::End() {
  // A surplus End() is ignored; a negative count would let too many polls in.
  if (outstanding_ > 0) --outstanding_;
}

}  // namespace plovex::menubar
