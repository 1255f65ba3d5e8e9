/*
 * Exercises LaunchdManager with a fake launchctl and a home folder inside a temporary directory.
 * The fixture builds managers from its own path fields and sets the tool's answers per verb; the
 * tests then compare the written property list, the tool's call log and the returned statuses.
 * Several go through RunWith, which also covers the text a user gets to see.
 */
#include "platform/launchd_manager.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "platform/lifecycle.h"
#include "testing/fake_control_tool.h"
#include "testing/file_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plovex::platform {
namespace {

// A property list value as far as the launch agent uses them.
using PlistValue = std::variant<bool, std::string, std::vector<std::string>>;

// Works in one pass from left to right and never rereads its own output: "&amp;lt;" becomes
// "&lt;", not "<". Characters that start none of the five entities are copied one by one.
std::string XmlUnescape(const std::string& s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [entity, text] : kEntities) {
      // compare() shortens the range at the end of the string, so an entity cut off there does not
      // match and is copied as plain text.
      if (s.compare(i, std::strlen(entity), entity) == 0) {
        out += text;
        i += std::strlen(entity);
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// Parses the top-level <dict> of a property list made of strings, booleans and
// arrays of strings. Fails the test on anything else.
std::map<std::string, PlistValue> ParsePlist(const std::string& xml) {
  std::map<std::string, PlistValue> dict;
  size_t begin = xml.find("<dict>");
  size_t end = xml.rfind("</dict>");
  EXPECT_NE(begin, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  // EXPECT_ macros record a failure and carry on, and ASSERT_ macros cannot be used in a function
  // that returns a value, so this return keeps npos out of the arithmetic below.
  if (begin == std::string::npos || end == std::string::npos) return dict;
  // 6 is the length of "<dict>"; the body is what lies between the two tags.
  std::string body = xml.substr(begin + 6, end - begin - 6);
  // Tokens: tags, and text between them (white space between tags dropped).
  std::regex token(R"(<(/?)([A-Za-z]+)(/?)>|([^<]+))");
  std::vector<std::string> tokens;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), token);
       it != std::sregex_iterator(); ++it) {
    std::string t = (*it)[0];
    // Group 4 is set for text and not for tags. Text with spaces inside it, such as the
    // application path, stays one token.
    if ((*it)[4].matched && t.find_first_not_of(" \t\n") == std::string::npos) continue;
    tokens.push_back(t);
  }
  size_t i = 0;
  // Past the last token this gives an empty string, so a truncated list turns into a failed
  // expectation in text_in instead of a read out of range.
  auto next = [&]() -> std::string { return i < tokens.size() ? tokens[i++] : std::string(); };
  // Consumes one whole element. An empty element has no text token, so its closing tag follows the
  // opening one directly and ends the call early.
  auto text_in = [&](const std::string& tag) {
    EXPECT_EQ(next(), "<" + tag + ">");
    std::string t = next();
    if (t == "</" + tag + ">") return std::string();
    EXPECT_EQ(next(), "</" + tag + ">");
    return XmlUnescape(t);
  };
  while (i < tokens.size()) {
    std::string key = text_in("key");
    // Only peeks at the token: text_in consumes the opening "<string>" itself, while the boolean
    // and array branches step over their tag by hand.
    std::string open = i < tokens.size() ? tokens[i] : "";
    if (open == "<true/>" || open == "<false/>") {
      dict[key] = (open == "<true/>");
      ++i;
    } else if (open == "<string>") {
      dict[key] = text_in("string");
    } else if (open == "<array>") {
      ++i;
      // Each text_in call takes at least one token while any are left, so the loop below ends even
      // when "</array>" is absent.
      std::vector<std::string> items;
      while (i < tokens.size() && tokens[i] != "</array>") items.push_back(text_in("string"));
      ++i;
      dict[key] = items;
    } else {
      ADD_FAILURE() << "unexpected token " << open;
      break;
    }
  }
  return dict;
}

// Members are initialized in declaration order, and the temporary directory has to come first
// because the other paths are built on it. The home folder contains "&", "<" and ">" and the
// executable path contains spaces, so tests that install also exercise the escaping.
class LaunchdManagerTest : public ::testing::Test {
 protected:
  LaunchdManagerTest()
      : tool_(tmp_.path(), "launchctl"),
        path_(tool_.bin_dir()),
        home_(tmp_.path() + "/home & <friends>"),
        executable_(tmp_.path() +
                    "/Plovex Print Agent.app/Contents/MacOS/plovex-print-agent-service") {
    mkdir(home_.c_str(), 0700);
  }

  // Reads the fields at the time of the call, so a test can change executable_ first and then ask
  // for a manager that uses it. The default parent only has to differ from 1.
  LaunchdManager Manager(pid_t parent = 4242) {
    ServiceOptions options;
    options.home = home_;
    options.executable = executable_;
    options.control_tool = "launchctl";  // found on PATH: the fake
    options.parent_pid = [parent] { return parent; };
    return LaunchdManager(options);
  }

  std::string PlistPath() const { return home_ + "/Library/LaunchAgents/PlovexPrintAgent.plist"; }

  testing::TempDir tmp_;
  testing::FakeControlTool tool_;
  testing::ScopedPathPrefix path_;
  std::string home_;
  std::string executable_;
};

TEST_F(LaunchdManagerTest, InstallWritesThePropertyList) {
  LaunchdManager manager = Manager();
  ASSERT_EQ(manager.DefinitionPath(), PlistPath());
  ASSERT_TRUE(manager.Install().ok());

  std::map<std::string, PlistValue> plist = ParsePlist(testing::ReadAll(PlistPath()));
  // The label is an explicit std::string because, under the original C++17 rules, a bare literal
  // could select the variant's bool alternative.
  std::map<std::string, PlistValue> want = {
      {"Label", std::string("PlovexPrintAgent")},
      {"ProgramArguments", std::vector<std::string>{executable_}},
      {"KeepAlive", true},
      {"RunAtLoad", false},
      {"Disabled", false},
      {"SessionCreate", false},
      {"StandardOutPath", home_ + "/PlovexPrintAgent.out.log"},
      {"StandardErrorPath", home_ + "/PlovexPrintAgent.err.log"},
  };
  // Comparing whole maps also fails on a key that is not expected.
  EXPECT_EQ(plist, want);
  EXPECT_TRUE(tool_.Calls().empty()) << "install only writes the file";
}

TEST_F(LaunchdManagerTest, InstallRejectsPathsWithControlCharacters) {
  // This path is absolute and fails for its line break alone; the next one has no control
  // character and fails for being relative.
  executable_ = "/opt/agent\nmalicious";
  EXPECT_FALSE(Manager().Install().ok());
  executable_ = "relative/agent";
  EXPECT_FALSE(Manager().Install().ok());
  EXPECT_TRUE(testing::ReadAll(PlistPath()).empty());
}

TEST_F(LaunchdManagerTest, StartAndStopLoadAndUnloadThePropertyList) {
  LaunchdManager manager = Manager();
  ASSERT_TRUE(manager.Install().ok());
  ASSERT_TRUE(manager.Start().ok());
  ASSERT_TRUE(manager.Stop().ok());
  std::vector<std::vector<std::string>> want = {{"load", PlistPath()}, {"unload", PlistPath()}};
  // The whole log is compared, so this also shows that Start and Stop call the tool once each and
  // Install not at all.
  EXPECT_EQ(tool_.Calls(), want);
}

TEST_F(LaunchdManagerTest, ControlToolFailureCarriesItsOutput) {
  LaunchdManager manager = Manager();
  ASSERT_TRUE(manager.Install().ok());
  tool_.Answer("load", "Load failed: 5: Input/output error\n", 5);
  std::ostringstream out;
  Status s = RunWith(manager, {"start"}, out);
  // The text is built in layers: the prefix from RunWith, the command line, the exit status, then
  // the tool's output without its final newline.
  EXPECT_EQ(s.message(), "Failed to start Plovex Print Agent: launchctl load " + PlistPath() +
                             ": exit status 5: Load failed: 5: Input/output error");
}

TEST_F(LaunchdManagerTest, UninstallUnloadsThenRemovesEvenWhenNotLoaded) {
  LaunchdManager manager = Manager();
  ASSERT_TRUE(manager.Install().ok());
  // Plays the part of a job that is not loaded: the unload fails, yet Uninstall must go on to
  // remove the file.
  tool_.Answer("unload", "Unload failed: 5\n", 5);
  ASSERT_TRUE(manager.Uninstall().ok());
  EXPECT_FALSE(std::filesystem::exists(PlistPath()));
  std::vector<std::vector<std::string>> want = {{"unload", PlistPath()}};
  EXPECT_EQ(tool_.Calls(), want);

  std::ostringstream out;
  EXPECT_EQ(RunWith(manager, {"uninstall"}, out).message(),
            "Failed to uninstall Plovex Print Agent: the service is not installed");
}

// Each case combines a property list that is present or absent with a table from the tool.
// "running without plist" pins down the precedence: a live process id wins over the missing file.
TEST_F(LaunchdManagerTest, StateFromTheLaunchctlTable) {
  struct Case {
    const char* name;
    bool installed;
    std::string table;
    std::string want;  // status output, or the error text
  };
  const std::string header = "PID\tStatus\tLabel\n";
  const Case cases[] = {
      {"running", true, header + "-\t0\tcom.apple.x\n812\t0\tPlovexPrintAgent\n", "1\n"},
      {"loaded, no process", true, header + "-\t78\tPlovexPrintAgent\n", "2\n"},
      {"not loaded", true, header + "-\t0\tcom.apple.x\n", "2\n"},
      {"similar label only", true, header + "99\t0\tPlovexPrintAgent.helper\n", "2\n"},
      {"running without plist", false, header + "812\t0\tPlovexPrintAgent\n", "1\n"},
      {"not installed", false, header, "the service is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home folder, so a file left by the previous case would make the "not
    // installed" one see an installed service.
    std::filesystem::remove(PlistPath());
    LaunchdManager manager = Manager();
    if (c.installed) {
      ASSERT_TRUE(manager.Install().ok());
    }
    tool_.Answer("list", c.table, 0);
    std::ostringstream out;
    Status s = RunWith(manager, {"status"}, out);
    EXPECT_EQ(s.ok() ? out.str() : s.message(), c.want);
  }
}

// With the file in place, the tool's failure has to come through as it is and must not be turned
// into "stopped" or "not installed".
TEST_F(LaunchdManagerTest, StatusFailsWhenLaunchctlFailsForAnInstalledService) {
  LaunchdManager manager = Manager();
  ASSERT_TRUE(manager.Install().ok());
  tool_.Answer("list", "Could not connect\n", 1);
  Result<ServiceState> state = manager.State();
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.status().message(), "launchctl list: exit status 1: Could not connect");
}

TEST_F(LaunchdManagerTest, InteractiveUnlessTheParentIsLaunchd) {
  EXPECT_FALSE(Manager(1).Interactive());
  EXPECT_TRUE(Manager(4242).Interactive());
}

}  // namespace
}  // namespace plovex::platform
