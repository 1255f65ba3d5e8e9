#pragma once
// Printing after logout, and when the tray offers it.
//
// A systemd user service stops when its user logs out, unless the user "lingers"
// (loginctl enable-linger): the user's service manager then runs from boot to
// shutdown. The agent the tray starts itself is the tray's child and ends with the
// session whatever lingering says. So printing while nobody is logged in, which a shop
// printing from its tenant queue or for LAN devices needs, takes both: lingering, and
// the agent as the enabled user service "PlovexPrintAgent.service".
//
// The tray offers it once by itself (a notification), when the agent's health shows
// that it prints for others than this session (tenant pull active, or LAN sharing on)
// and printing after logout is not set up; the menu item "Print After Logout" offers it
// at any time.
//
// Thread safety: pure functions, apart from ReadAfterLogout (reads the file system).

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"

namespace plovex::menubar {

inline constexpr char kLingerDir[] = "/var/lib/systemd/linger";
inline constexpr char kAgentUnit[] = "PlovexPrintAgent.service";
inline constexpr char kLoginctlProgram[] = "/usr/bin/loginctl";
inline constexpr char kSystemctlProgram[] = "/usr/bin/systemctl";
inline constexpr char kAfterLogoutOfferedKey[] = "printAfterLogoutOffered";
// After the agent was handed to the user service, how long the tray waits for that
// agent to answer before it starts its own again.
inline constexpr std::chrono::seconds kHandOverGrace{30};

struct AfterLogout {
  bool lingering = false;        // the user's services keep running after logout
  bool service_enabled = false;  // the agent's user unit is enabled
  bool Ready() const { return lingering && service_enabled; }
};

// `linger_dir`/`user` exists (logind's record of lingering users), and the unit is
// wanted by the user's default target in `config_dir`/systemd/user.
AfterLogout ReadAfterLogout(const std::string& linger_dir, const std::string& config_dir,
                            const std::string& user);

// True when the health document shows tenant pull active ("relay"."active") or LAN
// sharing on ("lanShareEnabled").
bool PrintsForOthers(const json::Value& health);

// The one automatic offer: not made before, prints for others, not set up.
bool ShouldOfferAfterLogout(const json::Value& health, const AfterLogout& state,
                            bool offered_before);

// pkexec's arguments: kLoginctlProgram, "enable-linger", `user`.
std::vector<std::string> EnableLingerArguments(const std::string& user);
// systemctl's arguments to run the agent as the user service from now on (or to stop
// that): "--user", "enable" or "disable", "--now", kAgentUnit.
std::vector<std::string> AgentServiceArguments(bool enable);
// Both steps for a terminal, one command a line, the user name quoted for the shell
// where needed.
std::string ManualAfterLogoutCommands(const std::string& user);

}  // namespace plovex::menubar
