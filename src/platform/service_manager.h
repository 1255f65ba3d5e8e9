#pragma once
// The agent as a per-user system service: one interface, one back end per service
// manager.
//
// ServiceManager installs, removes, starts, stops and queries the per-user service
// "PlovexPrintAgent" that runs the agent executable with no arguments (server mode),
// and tells whether the current process was started by the service manager.
// Back ends (each in its own file, both built on every platform so both are tested):
//   LaunchdManager      macOS launch agent, driven with "launchctl"
//   SystemdUserManager  systemd user unit, driven with "systemctl --user"
// NewServiceManager() picks the one for the platform the program was built for.
//
// The control tools run as child processes (no shell) with a 30-second limit.
// Errors are texts for people; a missing service definition file gives the error
// "the service is not installed" (code kNotFound) from Status(), Start(), Stop() and
// Uninstall(); Install() of an installed service fails with code kAlreadyExists.
// Nothing here touches the agent's data directory or its log.
//
// Thread safety: a ServiceManager holds only immutable settings; its operations may
// run concurrently, but concurrent Install/Uninstall of one service race on its file.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace plovex::platform {

// The one service definition.
inline constexpr char kServiceName[] = "PlovexPrintAgent";
inline constexpr char kServiceDisplayName[] = "Plovex Print Agent";
inline constexpr char kServiceDescription[] = "Local secure print service for Plovex applications";

inline constexpr char kNotInstalledText[] = "the service is not installed";

// The status numbers printed by "service status".
enum class ServiceState { kRunning = 1, kStopped = 2 };

// Where and how a back end works. Production values come from NewServiceManager();
// tests fill them in directly.
struct ServiceOptions {
  std::string home;          // the user's home directory (absolute)
  std::string executable;    // absolute path of the program the service runs
  std::string control_tool;  // "launchctl" / "systemctl"; looked up on PATH unless it has a "/"
  // Process facts for Interactive(); default to getppid() and getenv().
  std::function<pid_t()> parent_pid;
  std::function<pid_t()> self_pid;
  std::function<std::optional<std::string>(const std::string&)> get_env;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Writes the service definition file. Fails with kAlreadyExists when it exists.
  virtual Status Install() = 0;
  // Stops the service (a stop failure is ignored), then removes the definition.
  virtual Status Uninstall() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // kRunning when the service manager runs the service with a process id, kStopped
  // when it does not but the definition exists, else "the service is not installed".
  virtual Result<ServiceState> State() = 0;
  // False when the service manager started this process (managed run), else true.
  virtual bool Interactive() const = 0;

  // The service definition file this back end writes.
  virtual std::string DefinitionPath() const = 0;
};

// The back end of this platform (launchd on macOS, systemd elsewhere) for the user's
// home directory and the running executable. Errors: the home directory cannot be
// determined, or the executable's path cannot be read.
Result<std::unique_ptr<ServiceManager>> NewServiceManager();

// Absolute path of the running executable (/proc/self/exe, _NSGetExecutablePath on
// macOS), symbolic links resolved.
Result<std::string> ExecutablePath();

// ---- Helpers shared by the back ends ----

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`.
std::string JoinPath(const std::string& dir, const std::string& name);

// Fills unset process-fact functions of `options` with the real ones.
ServiceOptions WithDefaults(ServiceOptions options);

// Runs `control_tool args...` and returns its trimmed output. Failure text:
// "<tool> <args...>: <cause>[: <trimmed output>]", e.g.
// "launchctl load /Users/a/Library/LaunchAgents/PlovexPrintAgent.plist: exit status 5: Load
// failed".
Result<std::string> RunControlTool(const std::string& control_tool,
                                   const std::vector<std::string>& args);

// Rejects texts that cannot be written safely into a service definition: empty,
// relative, or holding control characters. Error: "invalid <what> path %q".
Status CheckAbsolutePath(const std::string& what, const std::string& path);

// Creates `path` with `content` and mode 0644, failing with kAlreadyExists when it
// exists (no replacement, decided by the file system). A partly written file is
// removed. Error texts: "<path> already exists", "open <path>: <errno text>", ...
Status CreateFileExclusive(const std::string& path, const std::string& content);

}  // namespace plovex::platform
