#pragma once
// The agent as a macOS per-user launch agent.
//
// Install writes "~/Library/LaunchAgents/PlovexPrintAgent.plist" (the folder is
// created when missing) with: "Label" = "PlovexPrintAgent"; "ProgramArguments" = the
// absolute path of the executable alone; "KeepAlive" true; "RunAtLoad", "Disabled"
// and "SessionCreate" false; "StandardOutPath" / "StandardErrorPath" =
// "~/PlovexPrintAgent.out.log" / "~/PlovexPrintAgent.err.log". Values are XML-escaped.
// Start and Stop are "launchctl load <plist>" and "launchctl unload <plist>". State()
// reads the table of "launchctl list" (PID, status, label): running when the label's
// row has a process id. Interactive() is false only when the parent process is
// launchd (process id 1).
//
// See service_manager.h for errors and thread safety.

#include <string>

#include "platform/service_manager.h"

namespace plovex::platform {

class LaunchdManager : public ServiceManager {
 public:
  explicit LaunchdManager(ServiceOptions options);

  Status Install() override;
  Status Uninstall() override;
  Status Start() override;
  Status Stop() override;
  Result<ServiceState> State() override;
  bool Interactive() const override;
  std::string DefinitionPath() const override;

  // The property list Install writes.
  std::string PropertyList() const;

 private:
  Status RequireInstalled() const;

  const ServiceOptions options_;
  const std::string folder_;  // ~/Library/LaunchAgents
};

}  // namespace plovex::platform
