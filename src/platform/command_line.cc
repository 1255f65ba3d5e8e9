/*
 * Sorts an argument list by its first word. "service" hands the whole list to ParseService, help
 * and version options set a kind, and other words end as usage errors. A failure travels as an
 * ordinary Command of kind kUsageError, so the caller has one result to switch on.
 */
#include "platform/command_line.h"

#include "common/strings.h"

namespace plovex::platform {

namespace {

constexpr const char* kServiceActions[] = {"install", "uninstall", "start",
                                           "stop",    "restart",   "status"};

bool IsHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

Command UsageError(std::string error) {
  Command command;
  command.kind = CommandKind::kUsageError;
  command.error = std::move(error);
  return command;
}

// arguments[0] is the word "service" itself, so a size of 1 means that no action followed. The
// list must not be empty.
Command ParseService(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1) return UsageError("missing service action");
  const std::string& action = arguments[1];
  // Help counts only as the last word: "service --help" gives kHelp, while "service --help x" goes
  // on and is refused as an unknown action.
  if (IsHelp(action) && arguments.size() == 2) return Command{CommandKind::kHelp, "", ""};
  bool known = false;
  for (const char* name : kServiceActions) known = known || action == name;
  if (!known) return UsageError("unknown service action " + Quote(action));
  if (arguments.size() > 2) return UsageError("unexpected argument " + Quote(arguments[2]));
  return Command{CommandKind::kService, action, ""};
}

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Command{};
  const std::string& first = arguments[0];
  if (first == "service") return ParseService(arguments);
  Command command;
  if (IsHelp(first)) {
    command.kind = CommandKind::kHelp;
  } else if (first == "--version") {
    command.kind = CommandKind::kVersion;
  } else if (!first.empty() && first[0] == '-') {
    return UsageError("unknown option " + Quote(first));
  } else {
    // An empty first argument ends here too, since the option branch needs a first character to
    // look at.
    return UsageError("unknown command " + Quote(first));
  }
  if (arguments.size() > 1) return UsageError("unexpected argument " + Quote(arguments[1]));
  return command;
}

std::string Usage() {
  std::string p = kProgramName;
  return "usage: " + p + "              run the Plovex Print Agent in the foreground\n" +
         "       " + p + " service <install|uninstall|start|stop|restart|status>\n" + "       " +
         p + " --version\n" + "       " + p + " --help\n" +
         "\n"
         "The agent serves http://127.0.0.1:9419/ (PLOVEX_AGENT_LISTEN changes the address).\n"
         "\"service\" controls the per-user service; \"status\" prints 1 (running) or 2 "
         "(stopped).\n";
}

}  // namespace plovex::platform
