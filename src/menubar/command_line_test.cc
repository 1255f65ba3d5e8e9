#include "menubar/command_line.h"

#include <gtest/gtest.h>

namespace plovex::menubar {
namespace {

TEST(CommandLineTest, OwnOptionsOperandsAndQtsOptions) {
  struct Case {
    const Program* program;
    std::vector<std::string> args;
    CommandKind kind;
    std::string operand_or_error;
  } cases[] = {
      {&kTrayProgram, {}, CommandKind::kRun, ""},
      {&kTrayProgram, {"--help"}, CommandKind::kHelp, ""},
      {&kTrayProgram, {"-h"}, CommandKind::kHelp, ""},
      {&kTrayProgram, {"--version"}, CommandKind::kVersion, ""},
      {&kTrayProgram, {"-platform", "offscreen"}, CommandKind::kRun, ""},
      {&kTrayProgram, {"--platform", "offscreen", "--version"}, CommandKind::kVersion, ""},
      {&kTrayProgram, {"-session", "1a2b", "-style=Fusion", "-reverse"}, CommandKind::kRun, ""},
      {&kTrayProgram, {"-qmljsdebugger=port:1234", "-display", ":1"}, CommandKind::kRun, ""},
      {&kTrayProgram, {"--bogus"}, CommandKind::kUsageError, R"(unknown option "--bogus")"},
      {&kTrayProgram,
       {"-reverse=yes"},
       CommandKind::kUsageError,
       R"(unknown option "-reverse=yes")"},
      {&kTrayProgram, {"-platform"}, CommandKind::kUsageError, "option -platform needs a value"},
      {&kTrayProgram, {"extra"}, CommandKind::kUsageError, R"(unexpected argument "extra")"},
      {&kTrayProgram,
       {"--version", "--help"},
       CommandKind::kUsageError,
       R"(unexpected argument "--help")"},
      {&kTrayProgram,
       {"--webEngineArgs"},
       CommandKind::kUsageError,
       R"(unknown option "--webEngineArgs")"},
      {&kWindowProgram, {"http://127.0.0.1:9419/"}, CommandKind::kRun, "http://127.0.0.1:9419/"},
      {&kWindowProgram,
       {"-platform", "offscreen", "http://x/", "--webEngineArgs", "--no-gpu"},
       CommandKind::kRun,
       "http://x/"},
      {&kWindowProgram, {"--", "-odd"}, CommandKind::kRun, "-odd"},
      {&kWindowProgram, {"--help"}, CommandKind::kHelp, ""},
      {&kWindowProgram,
       {"--help", "http://x/"},
       CommandKind::kUsageError,
       R"(unexpected argument "http://x/")"},
      {&kWindowProgram, {}, CommandKind::kUsageError, "missing URL"},
      {&kWindowProgram,
       {"http://a/", "http://b/"},
       CommandKind::kUsageError,
       R"(unexpected argument "http://b/")"},
  };
  for (const Case& c : cases) {
    std::string name = c.program->name;
    for (const auto& a : c.args) name += " [" + a + "]";
    SCOPED_TRACE(name);
    Command command = ParseCommandLine(*c.program, c.args);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(c.kind == CommandKind::kUsageError ? command.error : command.operand,
              c.operand_or_error);
  }
}

}  // namespace
}  // namespace plovex::menubar
