#include "menubar/command_line.h"

#include <string_view>

#include "common/strings.h"
#include "version.h"

namespace plovex::menubar {
namespace {

// Qt's options that take a value (QGuiApplication, QApplication, the X11 platform).
constexpr std::string_view kQtValueOptions[] = {
    "platform",   "platformpluginpath", "platformtheme", "plugin",       "style",
    "stylesheet", "qwindowgeometry",    "qwindowicon",   "qwindowtitle", "session",
    "display",    "geometry",           "name"};
// Taken only as "-option=value".
constexpr std::string_view kQtInlineOptions[] = {"qmljsdebugger"};
constexpr std::string_view kQtFlags[] = {"widgetcount", "reverse", "nograb", "dograb"};

bool IsHelp(std::string_view a) { return a == "--help" || a == "-h"; }

Command UsageError(std::string error) {
  Command command;
  command.kind = CommandKind::kUsageError;
  command.error = std::move(error);
  return command;
}

template <size_t N>
bool Among(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

Command ParseCommandLine(const Program& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> operands;
  std::vector<std::string> own;  // --help, -h, --version
  bool options = true;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (IsHelp(a) || a == "--version") {
      own.push_back(a);
      continue;
    }
    if (program.web_engine && a == "--webEngineArgs") break;  // the rest is the engine's
    std::string_view name = a;
    name.remove_prefix(HasPrefix(name, "--") ? 2 : 1);
    const size_t equals = name.find('=');
    const bool inline_value = equals != std::string_view::npos;
    if (inline_value) name = name.substr(0, equals);
    if (Among(name, kQtValueOptions)) {
      if (inline_value) continue;
      if (i + 1 == arguments.size()) return UsageError("option " + a + " needs a value");
      ++i;
      continue;
    }
    if (Among(name, kQtInlineOptions) && inline_value) continue;
    if (Among(name, kQtFlags) && !inline_value) continue;
    return UsageError("unknown option " + Quote(a));
  }

  Command command;
  if (!own.empty()) {
    if (own.size() > 1) return UsageError("unexpected argument " + Quote(own[1]));
    if (!operands.empty()) return UsageError("unexpected argument " + Quote(operands[0]));
    command.kind = own[0] == "--version" ? CommandKind::kVersion : CommandKind::kHelp;
    return command;
  }
  const size_t wanted = program.operand == nullptr ? 0 : 1;
  if (operands.size() > wanted) return UsageError("unexpected argument " + Quote(operands[wanted]));
  if (operands.size() < wanted) return UsageError(std::string("missing ") + program.operand);
  if (wanted == 1) command.operand = operands[0];
  return command;
}

std::string Usage(const Program& program) {
  const std::string p = program.name;
  const std::string operand = program.operand == nullptr ? "" : std::string(" ") + program.operand;
  std::string text = "usage: " + p + " [Qt options]" + operand + "\n" +  //
                     "       " + p + " --version\n" +                    //
                     "       " + p + " --help\n\n" +                     //
                     p + ": " + program.summary + ".\n" +
                     "Qt options such as -platform NAME, -display DISPLAY or -session ID are "
                     "passed to Qt.\n";
  if (program.web_engine) text += "--webEngineArgs and everything after it go to the web engine.\n";
  return text;
}

std::optional<int> Answer(const Program& program, const Command& command, std::ostream& out,
                          std::ostream& err) {
  switch (command.kind) {
    case CommandKind::kRun:
      return std::nullopt;
    case CommandKind::kHelp:
      out << Usage(program) << std::flush;
      return 0;
    case CommandKind::kVersion:
      out << program.name << " " << kVersion << std::endl;
      return 0;
    case CommandKind::kUsageError:
      err << program.name << ": " << command.error << "\n" << Usage(program) << std::flush;
      return 2;
  }
  return 2;
}

}  // namespace plovex::menubar
