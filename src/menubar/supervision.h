#pragma once
// The rules by which the tray application looks after its agent process, apart from
// the platform calls that carry them out.
//
// - The agent executable "plovex-print-agent-service" lies beside the application's
//   own executable (inside the bundle on macOS). It is started with no arguments, its
//   output discarded, and the application's environment with TMPDIR set to the user's
//   temporary directory.
// - A start is skipped while the agent process runs, and while an agent the
//   application did not start answers on the port (the user service, for example):
//   only one agent can hold the port. The application then shows that agent's state
//   when it belongs to the same user, and supervises only the process it started
//   itself. When the executable is missing the first menu line says so and nothing
//   is launched.
// - The first start waits for the first health poll: an answer there means another
//   agent already runs.
// - Restarts are paced by the health poll: a failed poll starts the agent only when
//   its process is not running, so an agent that dies at once on every start is
//   launched at most once per poll interval (plus the one start of "Restart Agent",
//   which waits kRestartDelay).
// - Polls may overlap, but each gives up after kPollTimeout and no more than
//   kMaxOutstandingPolls are in flight (PollGate): a hanging agent costs at most
//   that many open requests.
//
// Thread safety: the functions keep no state (TrustAgentListener asks the system);
// PollGate is owned by one thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/ports.h"
#include "common/status.h"

namespace plovex::menubar {

inline constexpr char kAgentExecutableName[] = "plovex-print-agent-service";
inline constexpr std::chrono::milliseconds kPollInterval{3000};
inline constexpr std::chrono::milliseconds kPollTimeout{9000};
inline constexpr int kMaxOutstandingPolls = 4;
inline constexpr std::chrono::milliseconds kRestartDelay{750};
inline constexpr std::chrono::milliseconds kStatusWindowDelay{1200};
inline constexpr int kDefaultAgentPort = kAgentPort;

enum class StartStep {
  kAlreadyRunning,     // do nothing
  kOtherAgentAnswers,  // an agent the application did not start holds the port: do nothing
  kExecutableMissing,  // show "Agent executable missing", leave the handle as it is
  kLaunch,             // create a new process handle and launch it
};
// `other_agent_answers`: the last health poll was answered while the application had
// no agent process of its own running.
StartStep DecideStart(bool agent_running, bool executable_present,
                      bool other_agent_answers = false);

// Whose agent answered a health poll.
enum class PollSource {
  kNone,       // no answer
  kOwn,        // the application's own agent process runs
  kSameUser,   // an agent the application did not start, of the same user: shown
  kOtherUser,  // an agent of another user (or another program) holds the port: its
               // state and pairing code are not shown
};
// `agent_on_port_is_ours` is asked only for an answer while no own agent runs.
PollSource ClassifyPoll(bool answered, bool own_agent_running,
                        const std::function<bool()>& agent_on_port_is_ours);

// Whether the agent listening on 127.0.0.1:`port` runs as the same user as this
// process: the socket-owner check of TrustAgentListener (true where the system cannot
// tell). Tests replace it through AgentOwnerCheck.
using AgentOwnerCheck = std::function<bool(int port)>;
bool AgentOnPortIsOurs(int port);

// The agent's environment: `app_environment` ("NAME=value" entries) with TMPDIR set
// (added or replaced) to `temp_dir`. Order of the other entries is kept.
std::vector<std::string> AgentEnvironment(const std::vector<std::string>& app_environment,
                                          const std::string& temp_dir);

// Where the agent answers: "http://127.0.0.1:<port>/". The port is the one of
// `listen_address` (the agent's PLOVEX_AGENT_LISTEN, which the agent inherits from
// the application) when that is a valid port number, else 9419.
std::string AgentBaseUrl(const char* listen_address);

// The agent's data folder (its log files): the user's configuration directory joined
// with "Plovex/PrintAgent" ($XDG_CONFIG_HOME or ~/.config on Linux, "~/Library/
// Application Support" on macOS), as the agent itself computes it.
Result<std::string> AgentDataFolder();

// Whether the tray may trust what answers on the agent's port (it polls it, shows its
// pairing code and loads its status page): the socket listening on 127.0.0.1:<port>
// belongs to the user the application runs as. Another account of the computer could
// hold the port (its own agent, or anything pretending to be one) while ours cannot
// bind it. Trusted when nothing listens or the system cannot tell the owner
// (net/socket_owner.h), so that only a known foreign owner is refused.
bool TrustAgentListener(int port);

// Counts health polls in flight.
class PollGate {
 public:
  // True (and counts the poll) when fewer than kMaxOutstandingPolls are in flight.
  bool TryBegin();
  void End();
  int outstanding() const { return outstanding_; }

 private:
  int outstanding_ = 0;
};

}  // namespace plovex::menubar
