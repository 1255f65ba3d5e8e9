#pragma once
// The agent program's command line: `plovex-print-agent-service` with no argument
// serves; `--help` (or `-h`) and `--version` answer and exit; `service <action>`
// controls the per-user service (lifecycle.h). Anything else is a usage error.
//
// ParseCommandLine(arguments) takes the process arguments after the program name and
// never fails: a command line it does not know is a kUsageError whose `error` names
// the cause ("unknown option \"--bogus\"", "missing service action", ...). It is pure
// (no I/O) and thread-safe.

#include <string>
#include <vector>

namespace plovex::platform {

inline constexpr char kProgramName[] = "plovex-print-agent-service";

enum class CommandKind {
  kServe,       // no arguments: run the agent
  kHelp,        // print Usage() to standard output, exit 0
  kVersion,     // print "<program> <version>" to standard output, exit 0
  kService,     // "service <action>": `service_action` holds the action
  kUsageError,  // print `error` and Usage() to standard error, exit 2
};

struct Command {
  CommandKind kind = CommandKind::kServe;
  std::string service_action;
  std::string error;
};

Command ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text, several lines, ending with a newline.
std::string Usage();

}  // namespace plovex::platform
