#include "menubar/after_logout.h"

#include "common/file_util.h"
#include "menubar/update.h"

namespace plovex::menubar {

AfterLogout ReadAfterLogout(const std::string& linger_dir, const std::string& config_dir,
                            const std::string& user) {
  AfterLogout state;
  state.lingering =
      !user.empty() && user.find('/') == std::string::npos && FileExists(linger_dir + "/" + user);
  state.service_enabled =
      FileExists(config_dir + "/systemd/user/default.target.wants/" + kAgentUnit);
  return state;
}

bool PrintsForOthers(const json::Value& health) {
  if (!health.is_object()) return false;
  auto lan = health.find("lanShareEnabled");
  if (lan != health.end() && lan->is_boolean() && lan->get<bool>()) return true;
  auto relay = health.find("relay");
  if (relay == health.end() || !relay->is_object()) return false;
  auto active = relay->find("active");
  return active != relay->end() && active->is_boolean() && active->get<bool>();
}

bool ShouldOfferAfterLogout(const json::Value& health, const AfterLogout& state,
                            bool offered_before) {
  return !offered_before && !state.Ready() && PrintsForOthers(health);
}

std::vector<std::string> EnableLingerArguments(const std::string& user) {
  return {kLoginctlProgram, "enable-linger", user};
}

std::vector<std::string> AgentServiceArguments(bool enable) {
  return {"--user", enable ? "enable" : "disable", "--now", kAgentUnit};
}

std::string ManualAfterLogoutCommands(const std::string& user) {
  return "sudo loginctl enable-linger " + ShellQuote(user) + "\nsystemctl --user enable --now " +
         kAgentUnit;
}

}  // namespace plovex::menubar
