/*
 * Drives a systemd user unit through "systemctl --user". Install checks the paths, writes the text
 * from UnitFile and has systemd reload; the other operations first require that file on disk,
 * which is the sole record of being installed. State reads the unit's main process id, and
 * Interactive judges from the parent process and the environment. The object keeps no changing
 * state, so what it reports comes from the disk, systemctl and the process facts at the time of
 * the call.
 */
#include "platform/systemd_user_manager.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_util.h"
#include "common/strings.h"

namespace plovex::platform {

std::string SystemdEscapeSpecifiers(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Doubles the sign, so "/home/100%/x" becomes "/home/100%%/x" and systemd reads one literal
    // "%".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string SystemdQuoteProgram(const std::string& path) {
  return "\"" + SystemdEscapeSpecifiers(path) + "\"";
}

Status CheckSystemdProgram(const std::string& path) {
  // Comes first, so a relative path or one with control characters gets the shorter message
  // without the part about quotes.
  if (Status s = CheckAbsolutePath("executable", path); !s.ok()) return s;
  if (path.find_first_of("\"'\\") != std::string::npos) {
    return Status::Error(
        "invalid executable path " + Quote(path) + ": systemd refuses quotes and backslashes in it",
        Code::kInvalidArgument);
  }
  return Status::OK();
}

SystemdUserManager::SystemdUserManager(ServiceOptions options)
    : options_(WithDefaults(std::move(options))),
      folder_(JoinPath(options_.home, ".config/systemd/user")),
      unit_(std::string(kServiceName) + ".service") {}

std::string SystemdUserManager::DefinitionPath() const { return JoinPath(folder_, unit_); }

std::string SystemdUserManager::UnitFile() const {
  const std::string name = kServiceName;
  std::string u;
  u += "[Unit]\n";
  u += "Description=" + SystemdEscapeSpecifiers(kServiceDescription) + "\n";
  // Restarts are 5 s apart and at most 5 within 2 minutes: an agent that cannot start
  // (its port taken by the tray application's agent) stops instead of looping.
  u += "StartLimitIntervalSec=" + std::string(kUnitStartLimitInterval) + "\n";
  // An agent that fails at once is started at about 0, 5, 10, 15 and 20 seconds; the next start
  // still falls within the 120 seconds and is refused.
  u += "StartLimitBurst=" + std::string(kUnitStartLimitBurst) + "\n";
  u += "\n[Service]\n";
  u += "Type=simple\n";
  u += "ExecStart=" + SystemdQuoteProgram(options_.executable) + "\n";
  // Covers a clean exit as well as a crash. A stop requested through systemctl is not undone by
  // it.
  u += "Restart=always\n";
  u += "RestartSec=" + std::string(kUnitRestartSec) + "\n";
  // Not quoted, unlike the program path: the rest of the line is the file name, spaces included.
  u += "StandardOutput=append:" +
       SystemdEscapeSpecifiers(JoinPath(options_.home, name + ".out.log")) + "\n";
  u += "StandardError=append:" +
       SystemdEscapeSpecifiers(JoinPath(options_.home, name + ".err.log")) + "\n";
  u += "\n[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

Result<std::string> SystemdUserManager::Systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"--user"};
  full.insert(full.end(), args.begin(), args.end());
  return RunControlTool(options_.control_tool, full);
}

Status SystemdUserManager::Install() {
  // The home directory ends up in the log lines of the unit, so it is checked like the program.
  // Both checks come before anything is created.
  if (Status s = CheckAbsolutePath("home", options_.home); !s.ok()) return s;
  if (Status s = CheckSystemdProgram(options_.executable); !s.ok()) return s;
  if (Status s = MakeDirs(folder_, 0700); !s.ok()) return s;
  if (Status s = CreateFileExclusive(DefinitionPath(), UnitFile()); !s.ok()) return s;
  Result<std::string> reload = Systemctl({"daemon-reload"});
  if (!reload.ok()) {
    // Without this a retry would fail with kAlreadyExists. The file is the one this call created;
    // folders made on the way stay.
    unlink(DefinitionPath().c_str());
    return reload.status();
  }
  return Status::OK();
}

Status SystemdUserManager::RequireInstalled() const {
  if (!FileExists(DefinitionPath())) return Status::Error(kNotInstalledText, Code::kNotFound);
  return Status::OK();
}

Status SystemdUserManager::Uninstall() {
  if (Status s = RequireInstalled(); !s.ok()) return s;
  // A service that is not running must not block its removal. Stop and disable come before the
  // unlink, while systemd can still find the unit file.
  Systemctl({"stop", unit_}).status().IgnoreError();
  Systemctl({"disable", unit_}).status().IgnoreError();
  // On failure the definition remains, so the service still counts as installed and Uninstall can
  // be called again.
  if (unlink(DefinitionPath().c_str()) != 0) return ErrnoStatus("remove", DefinitionPath(), errno);
  Systemctl({"daemon-reload"}).status().IgnoreError();
  return Status::OK();
}

Status SystemdUserManager::Start() {
  if (Status s = RequireInstalled(); !s.ok()) return s;
  // For Type=simple, success means that systemd launched the process, not that the agent is
  // already accepting work.
  Result<std::string> out = Systemctl({"start", unit_});
  return out.ok() ? Status::OK() : out.status();
}

Status SystemdUserManager::Stop() {
  if (Status s = RequireInstalled(); !s.ok()) return s;
  Result<std::string> out = Systemctl({"stop", unit_});
  return out.ok() ? Status::OK() : out.status();
}

Result<ServiceState> SystemdUserManager::State() {
  if (Status s = RequireInstalled(); !s.ok()) return s;
  Result<std::string> out = Systemctl({"show", "--property=MainPID", unit_});
  if (!out.ok()) return out.status();
  for (const std::string& line : SplitString(*out, '\n')) {
    std::string text = TrimSpace(line);
    if (!HasPrefix(text, "MainPID=")) continue;
    // Skips the 8 characters of "MainPID=". "4711" has a digit other than zero and means running;
    // "0" means no process. Testing the digits as text avoids a conversion that could overflow.
    std::string pid = text.substr(8);
    bool numeric = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    if (numeric && pid.find_first_not_of('0') != std::string::npos) return ServiceState::kRunning;
  }
  return ServiceState::kStopped;
}

bool SystemdUserManager::Interactive() const {
  // A user service normally has the user's systemd instance as its parent, not process 1, so the
  // environment is examined as well.
  if (options_.parent_pid() == 1) return false;
  std::optional<std::string> invocation = options_.get_env("INVOCATION_ID");
  if (!invocation || invocation->empty()) return true;
  std::optional<std::string> exec_pid = options_.get_env("SYSTEMD_EXEC_PID");
  if (!exec_pid || exec_pid->empty()) return false;
  // A child inherits both variables, but the recorded id is still that of the service: 12 against
  // an own id of 777 means a person's shell, hence interactive.
  return *exec_pid != std::to_string(options_.self_pid());
}

}  // namespace plovex::platform
