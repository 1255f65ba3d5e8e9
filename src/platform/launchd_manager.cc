/*
 * Manages the agent through a property list file in the user's LaunchAgents folder and calls to
 * the control tool. The presence of that file is what counts as installed: Start, Stop and
 * Uninstall refuse to go on without it, while State lets a running process outweigh a missing
 * file. Nothing is cached between calls, so each one looks at the disk again.
 */
#include "platform/launchd_manager.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_util.h"
#include "common/strings.h"

namespace plovex::platform {

// folder_ is built from options_.home after WithDefaults has run, so options_ must stay declared
// before folder_ in the class.
LaunchdManager::LaunchdManager(ServiceOptions options)
    : options_(WithDefaults(std::move(options))),
      folder_(JoinPath(options_.home, "Library/LaunchAgents")) {}

std::string LaunchdManager::DefinitionPath() const {
  return JoinPath(folder_, std::string(kServiceName) + ".plist");
}

std::string LaunchdManager::PropertyList() const {
  const std::string name = kServiceName;
  auto string_value = [](const std::string& s) { return "<string>" + XmlEscape(s) + "</string>"; };
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\">\n";
  p += "<dict>\n";
  p += "  <key>Label</key>\n  " + string_value(name) + "\n";
  p += "  <key>ProgramArguments</key>\n  <array>\n    " + string_value(options_.executable) +
       "\n  </array>\n";
  p += "  <key>KeepAlive</key>\n  <true/>\n";
  p += "  <key>RunAtLoad</key>\n  <false/>\n";
  p += "  <key>Disabled</key>\n  <false/>\n";
  p += "  <key>SessionCreate</key>\n  <false/>\n";
  p += "  <key>StandardOutPath</key>\n  " +
       string_value(JoinPath(options_.home, name + ".out.log")) + "\n";
  p += "  <key>StandardErrorPath</key>\n  " +
       string_value(JoinPath(options_.home, name + ".err.log")) + "\n";
  p += "</dict>\n";
  p += "</plist>\n";
  return p;
}

Status LaunchdManager::Install() {
  // Both paths are checked before the disk is touched, so a refused path leaves no new folder or
  // file behind.
  if (Status s = CheckAbsolutePath("home", options_.home); !s.ok()) return s;
  if (Status s = CheckAbsolutePath("executable", options_.executable); !s.ok()) return s;
  if (Status s = MakeDirs(folder_, 0755); !s.ok()) return s;
  return CreateFileExclusive(DefinitionPath(), PropertyList());
}

Status LaunchdManager::RequireInstalled() const {
  if (!FileExists(DefinitionPath())) return Status::Error(kNotInstalledText, Code::kNotFound);
  return Status::OK();
}

Status LaunchdManager::Uninstall() {
  if (Status s = RequireInstalled(); !s.ok()) return s;
  // Has to come before the unlink, because Stop itself requires the file and hands its path to the
  // tool.
  Stop().IgnoreError();  // not loaded is normal
  if (unlink(DefinitionPath().c_str()) != 0) return ErrnoStatus("remove", DefinitionPath(), errno);
  return Status::OK();
}

Status LaunchdManager::Start() {
  if (Status s = RequireInstalled(); !s.ok()) return s;
  Result<std::string> out = RunControlTool(options_.control_tool, {"load", DefinitionPath()});
  return out.ok() ? Status::OK() : out.status();
}

Status LaunchdManager::Stop() {
  if (Status s = RequireInstalled(); !s.ok()) return s;
  Result<std::string> out = RunControlTool(options_.control_tool, {"unload", DefinitionPath()});
  return out.ok() ? Status::OK() : out.status();
}

Result<ServiceState> LaunchdManager::State() {
  const bool installed = FileExists(DefinitionPath());
  Result<std::string> table = RunControlTool(options_.control_tool, {"list"});
  // When the tool fails, its own error is reported only if the file exists; otherwise the answer
  // is "not installed".
  if (!table.ok()) {
    if (!installed) return Status::Error(kNotInstalledText, Code::kNotFound);
    return table.status();
  }
  // Rows: "<pid or ->\t<last exit status>\t<label>".
  for (const std::string& line : SplitString(*table, '\n')) {
    std::vector<std::string> fields;
    for (const std::string& f : SplitString(line, '\t')) fields.push_back(TrimSpace(f));
    // The label must match in full. The column headings and rows with fewer than three fields are
    // passed over here as well.
    if (fields.size() < 3 || fields[2] != kServiceName) continue;
    const std::string& pid = fields[0];
    // A loaded job without a process shows "-" as its id: "812" means running, "-" and "0" do not.
    bool numeric = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    if (numeric && pid != "0") return ServiceState::kRunning;
    break;
  }
  // Asked only after the table was read, so a process still running after its file was deleted is
  // reported as running.
  if (!installed) return Status::Error(kNotInstalledText, Code::kNotFound);
  return ServiceState::kStopped;
}

bool LaunchdManager::Interactive() const { return options_.parent_pid() != 1; }

}  // namespace plovex::platform
