#pragma once
// The agent as a systemd user service.
//
// Install writes "~/.config/systemd/user/PlovexPrintAgent.service" (folders created
// with mode 0700 when missing) and runs "systemctl --user daemon-reload"; when the
// reload fails the unit file is removed again and the error returned. The unit runs
// the absolute path of the executable with no arguments (quoted, so spaces, "$" and
// "%" work; systemd refuses quotes and backslashes there, so Install rejects such
// paths with kInvalidArgument), restarts it always but 5 seconds apart and at most 5
// times within 2 minutes (then systemd gives up until the next start), and appends its standard
// output and error to "~/PlovexPrintAgent.out.log" and "~/PlovexPrintAgent.err.log". It has
// "WantedBy=default.target" but is not enabled: it starts at login only after the
// user runs "systemctl --user enable PlovexPrintAgent.service".
//
// Start/Stop: "systemctl --user start|stop PlovexPrintAgent.service".
// Uninstall: stop and disable (both errors ignored), remove the unit file, then
// daemon-reload (its error ignored: the service is gone from disk either way).
// State(): "systemctl --user show --property=MainPID PlovexPrintAgent.service";
// running when MainPID is a positive number (the service has a process), stopped
// otherwise; "the service is not installed" when the unit file is absent.
// Interactive(): false when the parent is process 1, or when systemd started this
// very process: INVOCATION_ID is set and SYSTEMD_EXEC_PID, which systemd 248 and
// later set to the started process's id, is absent or equals our own process id (so a
// shell that merely inherited INVOCATION_ID from a service does not count).
//
// See service_manager.h for errors and thread safety.

#include <string>

#include "platform/service_manager.h"

namespace plovex::platform {

// The unit's restart pacing (also in the packaged unit, packaging/linux).
inline constexpr char kUnitRestartSec[] = "5";
inline constexpr char kUnitStartLimitInterval[] = "120";
inline constexpr char kUnitStartLimitBurst[] = "5";

class SystemdUserManager : public ServiceManager {
 public:
  explicit SystemdUserManager(ServiceOptions options);

  Status Install() override;
  Status Uninstall() override;
  Status Start() override;
  Status Stop() override;
  Result<ServiceState> State() override;
  bool Interactive() const override;
  std::string DefinitionPath() const override;

  // The unit file Install writes.
  std::string UnitFile() const;

 private:
  Status RequireInstalled() const;
  Result<std::string> Systemctl(const std::vector<std::string>& args) const;

  const ServiceOptions options_;
  const std::string folder_;  // ~/.config/systemd/user
  const std::string unit_;    // PlovexPrintAgent.service
};

// The program path of a unit's command line ("ExecStart="): double-quoted, with the
// specifier sign doubled (% -> %%). systemd does not expand variables ("$") in the
// program path and refuses paths holding quotes or backslashes; CheckSystemdProgram
// rejects those (and what CheckAbsolutePath rejects) with
// "invalid executable path %q: systemd refuses quotes and backslashes in it".
std::string SystemdQuoteProgram(const std::string& path);
Status CheckSystemdProgram(const std::string& path);
// A value systemd takes verbatim apart from specifiers (% -> %%).
std::string SystemdEscapeSpecifiers(const std::string& value);

}  // namespace plovex::platform
