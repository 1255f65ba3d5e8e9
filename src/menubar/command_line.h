#pragma once
// The command lines of the tray program (plovex-print-agent) and of its status window
// (plovex-print-agent-window), read before anything else: before a display is opened,
// before the single-instance lock, before anything is started or written.
//
// Each takes `--help` (or `-h`) and `--version`, alone, and its operands (the window:
// the page's URL; the tray: none). Qt's own options pass untouched, to be read by
// QApplication: -platform, -platformpluginpath, -platformtheme, -plugin, -style,
// -stylesheet, -qwindowgeometry, -qwindowicon, -qwindowtitle, -session, -display,
// -geometry, -name (each with a value, as the next argument or after "="),
// -qmljsdebugger=, -widgetcount, -reverse, -nograb, -dograb, written with one
// dash or two; the window also passes "--webEngineArgs" and everything after it to its
// web engine. "--" ends the options. Anything else is a usage error.
//
// Thread safety: pure functions.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace plovex::menubar {

struct Program {
  const char* name;     // "plovex-print-agent"
  const char* operand;  // "URL", or nullptr when the program takes none
  const char* summary;  // one line: what the program does
  bool web_engine;      // passes "--webEngineArgs ..."
};

inline constexpr Program kTrayProgram{
    "plovex-print-agent", nullptr,
    "the tray application: starts the Plovex Print Agent and shows its state", false};
inline constexpr Program kWindowProgram{
    "plovex-print-agent-window", "URL",
    "the tray's status window: shows the agent's page at URL (http or https)", true};

enum class CommandKind {
  kRun,         // run the program (`operand` set when it takes one)
  kHelp,        // print Usage() to standard output, exit 0
  kVersion,     // print "<program> <version>" to standard output, exit 0
  kUsageError,  // print "<program>: <error>" and Usage() to standard error, exit 2
};

struct Command {
  CommandKind kind = CommandKind::kRun;
  std::string operand;
  std::string error;  // "unknown option \"--bogus\"", "missing URL", ...
};

// `arguments` are the process arguments after the program name.
Command ParseCommandLine(const Program& program, const std::vector<std::string>& arguments);

// The usage text, several lines, ending with a newline.
std::string Usage(const Program& program);

// Answers a command that ends the program at once (help, version, usage error) on
// `out` or `err` and returns its exit status; nullopt for kRun.
std::optional<int> Answer(const Program& program, const Command& command, std::ostream& out,
                          std::ostream& err);

}  // namespace plovex::menubar
