/*
 * Checks the systemd back end against a fake systemctl that records its calls and gives prepared
 * answers. The fixture supplies a temporary home and a program path full of awkward characters,
 * and Manager() builds a back end with a made-up parent, process id and environment. Install is
 * judged by parsing the unit back into a map and undoing the quoting, so the tests compare
 * meaning, not layout. The other cases compare exact command lists, status output and error texts.
 */
#include "platform/systemd_user_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/lifecycle.h"
#include "testing/fake_control_tool.h"
#include "testing/file_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plovex::platform {
namespace {

// "[Section]" + "Key" -> value, for the one-value-per-key units written here.
std::map<std::string, std::string> ParseUnit(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line;
      continue;
    }
    size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    if (eq == std::string::npos) continue;
    // The section keeps its brackets, so "Type=simple" under [Service] is stored as
    // "[Service]Type".
    std::string key = section + line.substr(0, eq);
    // The map would silently keep the last of two equal keys, so a repeated key is reported here.
    EXPECT_EQ(keys.count(key), 0u) << "duplicate " << key;
    // Splits at the first "=", so a value may itself contain that sign.
    keys[key] = line.substr(eq + 1);
  }
  return keys;
}

// Undoes systemd's rules for a program path in double quotes: "%%" -> "%".
std::string UnquoteProgram(const std::string& value) {
  EXPECT_GE(value.size(), 2u);
  EXPECT_EQ(value.front(), '"');
  EXPECT_EQ(value.back(), '"');
  std::string word;
  // Runs between the two quotes. The bound i + 1 < size() also keeps value[i + 1] below within the
  // string.
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    EXPECT_TRUE(c != '"' && c != '\\') << value;
    if (c == '%') {
      // For "%%" the second sign is checked and skipped, and one "%" is kept. A lone "%" at the
      // end would meet the closing quote and fail the check.
      EXPECT_EQ(value[i + 1], '%') << "lone specifier sign in " << value;
      ++i;
    }
    word += c;
  }
  return word;
}

class SystemdUserManagerTest : public ::testing::Test {
 protected:
  // The space, "$HOME" and "%" in these paths must survive quoting and escaping, and "$HOME" must
  // not be expanded.
  SystemdUserManagerTest()
      : tool_(tmp_.path(), "systemctl"),
        path_(tool_.bin_dir()),
        home_(tmp_.path() + "/home dir"),
        executable_(tmp_.path() + "/opt/my $HOME 100% dir/plovex-print-agent-service") {
    mkdir(home_.c_str(), 0700);
  }

  // The defaults describe a process started from a terminal: a parent other than 1 and none of
  // systemd's variables.
  SystemdUserManager Manager(pid_t parent = 4242, std::map<std::string, std::string> env = {}) {
    ServiceOptions options;
    options.home = home_;
    options.executable = executable_;
    options.control_tool = "systemctl";  // found on PATH: the fake
    options.parent_pid = [parent] { return parent; };
    options.self_pid = [] { return 777; };
    // Captures the map by value, since the manager goes on calling this function after the
    // parameter is gone.
    options.get_env = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return SystemdUserManager(options);
  }

  // Spelled out instead of built from the constants, so a change of the service name or folder
  // shows up as a failing test.
  std::string UnitPath() const { return home_ + "/.config/systemd/user/PlovexPrintAgent.service"; }

  testing::TempDir tmp_;
  testing::FakeControlTool tool_;
  testing::ScopedPathPrefix path_;
  std::string home_;
  std::string executable_;
};

TEST_F(SystemdUserManagerTest, InstallWritesTheUnitAndReloads) {
  SystemdUserManager manager = Manager();
  ASSERT_EQ(manager.DefinitionPath(), UnitPath());
  ASSERT_TRUE(manager.Install().ok());

  std::map<std::string, std::string> unit = ParseUnit(testing::ReadAll(UnitPath()));
  EXPECT_EQ(UnquoteProgram(unit["[Service]ExecStart"]), executable_);
  // Taken out after its own check, because its raw value is escaped. Comparing the rest as a whole
  // map also catches keys that should not be there.
  unit.erase("[Service]ExecStart");
  std::map<std::string, std::string> want = {
      {"[Unit]Description", "Local secure print service for Plovex applications"},
      {"[Service]Type", "simple"},
      {"[Unit]StartLimitIntervalSec", "120"},
      {"[Unit]StartLimitBurst", "5"},
      {"[Service]Restart", "always"},
      {"[Service]RestartSec", "5"},
      {"[Service]StandardOutput", "append:" + home_ + "/PlovexPrintAgent.out.log"},
      {"[Service]StandardError", "append:" + home_ + "/PlovexPrintAgent.err.log"},
      {"[Install]WantedBy", "default.target"},
  };
  EXPECT_EQ(unit, want);
  // Reloaded, never enabled: the unit does not start at login on its own.
  std::vector<std::vector<std::string>> calls = {{"--user", "daemon-reload"}};
  EXPECT_EQ(tool_.Calls(), calls);
  struct stat st {};
  // .config is the topmost folder Install had to create, so this shows that the private mode holds
  // for parent folders too, not just for the last one.
  ASSERT_EQ(stat((home_ + "/.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SystemdUserManagerTest, InstallIsUndoneWhenTheReloadFails) {
  // The answer ends in a line break and the expected message does not: output is trimmed before it
  // joins the error text.
  tool_.Answer("daemon-reload", "Failed to connect to bus: No medium found\n", 1);
  Status s = Manager().Install();
  EXPECT_EQ(
      s.message(),
      "systemctl --user daemon-reload: exit status 1: Failed to connect to bus: No medium found");
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
}

TEST_F(SystemdUserManagerTest, StartStopAndUninstallCommands) {
  SystemdUserManager manager = Manager();
  ASSERT_TRUE(manager.Install().ok());
  ASSERT_TRUE(manager.Start().ok());
  ASSERT_TRUE(manager.Stop().ok());
  // Set after the plain Stop has succeeded, so it affects the stop inside Uninstall, which must
  // carry on regardless.
  tool_.Answer("stop", "Failed to stop PlovexPrintAgent.service: Unit not loaded.\n", 5);
  ASSERT_TRUE(manager.Uninstall().ok());
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  const std::string unit = "PlovexPrintAgent.service";
  // One call from Install, one each from Start and Stop, then three from Uninstall: the failed
  // stop, disable and the reload.
  std::vector<std::vector<std::string>> want = {
      {"--user", "daemon-reload"}, {"--user", "start", unit},   {"--user", "stop", unit},
      {"--user", "stop", unit},    {"--user", "disable", unit}, {"--user", "daemon-reload"},
  };
  EXPECT_EQ(tool_.Calls(), want);
}

TEST_F(SystemdUserManagerTest, StateFromMainPid) {
  struct Case {
    const char* name;
    bool installed;
    std::string show;
    std::string want;  // status output, or the error text
  };
  const Case cases[] = {
      {"running", true, "MainPID=4711\n", "1\n"},
      {"stopped", true, "MainPID=0\n", "2\n"},
      {"unexpected answer", true, "\n", "2\n"},
      {"not installed", false, "MainPID=4711\n", "the service is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the unit left by the previous case, as Install would otherwise fail with
    // kAlreadyExists. Removing a file that is absent is no error.
    std::filesystem::remove(UnitPath());
    SystemdUserManager manager = Manager();
    if (c.installed) {
      ASSERT_TRUE(manager.Install().ok());
    }
    tool_.Answer("show", c.show, 0);
    std::ostringstream out;
    Status s = RunWith(manager, {"status"}, out);
    EXPECT_EQ(s.ok() ? out.str() : s.message(), c.want);
  }
  // The "not installed" case makes no call, so the last one recorded comes from the case before
  // it.
  EXPECT_EQ(tool_.Calls().back(), (std::vector<std::string>{"--user", "show", "--property=MainPID",
                                                            "PlovexPrintAgent.service"}));
}

TEST_F(SystemdUserManagerTest, InteractiveUnlessSystemdStartedThisProcess) {
  struct Case {
    const char* name;
    pid_t parent;
    std::map<std::string, std::string> env;
    bool interactive;
  };
  const Case cases[] = {
      {"terminal", 4242, {}, true},
      {"parent is process 1", 1, {}, false},
      {"started by systemd", 4242, {{"INVOCATION_ID", "abc"}, {"SYSTEMD_EXEC_PID", "777"}}, false},
      {"older systemd", 4242, {{"INVOCATION_ID", "abc"}}, false},
      {"inherited from a service",
       4242,
       {{"INVOCATION_ID", "abc"}, {"SYSTEMD_EXEC_PID", "12"}},
       true},
      {"empty invocation id", 4242, {{"INVOCATION_ID", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager(c.parent, c.env).Interactive(), c.interactive);
  }
}

TEST_F(SystemdUserManagerTest, InstallRefusesProgramPathsSystemdCannotRun) {
  // The first three fail on a quote or backslash. The line break and the relative "agent" already
  // fail the general path check.
  for (std::string bad :
       {"/opt/it's/agent", "/opt/\"x\"/agent", "/opt/a\\b/agent", "/opt/a\nb/agent", "agent"}) {
    // Manager() copies this member into the options, so it has to change before the call.
    executable_ = bad;
    Status s = Manager().Install();
    EXPECT_EQ(s.code(), Code::kInvalidArgument) << bad;
    // Compares just the common beginning, since the two checks end their messages differently.
    EXPECT_EQ(s.message().rfind("invalid executable path ", 0), 0u) << s.message();
  }
  // The refusal comes before any folder or file is made and before the tool is called.
  EXPECT_FALSE(std::filesystem::exists(UnitPath()));
  EXPECT_TRUE(tool_.Calls().empty());
}

TEST(SystemdQuoteTest, QuotesAndEscapesSpecifiers) {
  // "$HOME" stays as it is, since systemd does not expand variables in the program path; the
  // single "%" is doubled.
  EXPECT_EQ(SystemdQuoteProgram("/a b/$HOME/100%/c"), "\"/a b/$HOME/100%%/c\"");
  EXPECT_EQ(SystemdEscapeSpecifiers("/home/100%/x"), "/home/100%%/x");
}

}  // namespace
}  // namespace plovex::platform
