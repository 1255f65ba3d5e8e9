#include "menubar/login_item.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "common/strings.h"
#include "testing/temp_dir.h"

namespace plovex::menubar {
namespace {

class MemorySettings : public BoolSettings {
 public:
  bool Get(const std::string& key) const override {
    auto it = values.find(key);
    // An absent key reads as false, as the interface demands, and is not inserted by the lookup.
    return it != values.end() && it->second;
  }
  void Set(const std::string& key, bool value) override { values[key] = value; }
  std::map<std::string, bool> values;
};

// Counts registrations on top of the real XDG item.
class CountingItem : public LoginItem {
 public:
  explicit CountingItem(std::unique_ptr<LoginItem> real) : real_(std::move(real)) {}
  bool Enabled() const override { return real_->Enabled(); }
  Status Register() override {
    ++registrations;
    return real_->Register();
  }
  Status Unregister() override { return real_->Unregister(); }
  Status Upgrade() override { return real_->Upgrade(); }
  int registrations = 0;

 private:
  std::unique_ptr<LoginItem> real_;
};

// The temporary directory takes the place of the user's configuration directory, so the tests
// leave the real autostart folder alone. The executable path contains a space, which makes the
// quoting in the "Exec" line matter.
class LaunchAtLoginTest : public ::testing::Test {
 protected:
  std::string EntryPath() const { return dir_.path() + "/autostart/plovex-print-agent.desktop"; }
  CountingItem NewItem() const {
    return CountingItem(NewXdgAutostartItem(dir_.path(), "/opt/Plovex Apps/plovex-print-agent"));
  }
  testing::TempDir dir_;
  MemorySettings settings_;
};

TEST_F(LaunchAtLoginTest, FirstRunRegistersOnceAndRemembers) {
  CountingItem item = NewItem();
  EXPECT_TRUE(ConfigureLaunchAtLogin(item, settings_));
  EXPECT_EQ(item.registrations, 1);
  EXPECT_TRUE(settings_.Get(kLaunchAtLoginConfiguredKey));
  auto text = ReadFile(EntryPath());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Exec=\"/opt/Plovex Apps/plovex-print-agent\"\n"
                       "TryExec=/opt/Plovex Apps/plovex-print-agent\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->rfind("[Desktop Entry]\nType=Application\nName=Plovex Print Agent\n", 0), 0u);

  // The next launch changes nothing.
  EXPECT_TRUE(ConfigureLaunchAtLogin(item, settings_));
  EXPECT_EQ(item.registrations, 1);
}

TEST_F(LaunchAtLoginTest, UserChoiceOffSurvivesRestart) {
  CountingItem item = NewItem();
  ASSERT_TRUE(ConfigureLaunchAtLogin(item, settings_));
  auto off = ToggleLaunchAtLogin(item);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(*off);
  EXPECT_FALSE(FileExists(EntryPath()));
  EXPECT_FALSE(ConfigureLaunchAtLogin(item, settings_));  // restart
  // Still 1: the second launch found the setting true and left the removed entry alone.
  EXPECT_EQ(item.registrations, 1);
  auto on = ToggleLaunchAtLogin(item);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
}

TEST_F(LaunchAtLoginTest, RemovingTheSettingBringsFirstRunBack) {
  CountingItem item = NewItem();
  ASSERT_TRUE(ConfigureLaunchAtLogin(item, settings_));
  ASSERT_TRUE(ToggleLaunchAtLogin(item).ok());
  // Clearing the settings makes the key absent, so the next launch registers although the user had
  // switched the item off; that is the second registration.
  settings_.values.clear();
  EXPECT_TRUE(ConfigureLaunchAtLogin(item, settings_));
  EXPECT_EQ(item.registrations, 2);
}

TEST_F(LaunchAtLoginTest, HiddenEntryIsNotEnabledAndToggleRegistersAgain) {
  ASSERT_TRUE(
      WriteFileAtomic(EntryPath(), "[Desktop Entry]\nType=Application\nHidden=true\n").ok());
  CountingItem item = NewItem();
  // With the setting already true the launch does not register, so the hidden entry is still there
  // to be judged.
  settings_.Set(kLaunchAtLoginConfiguredKey, true);
  EXPECT_FALSE(ConfigureLaunchAtLogin(item, settings_));
  // A hidden entry counts as off, so the toggle registers and overwrites the file instead of
  // deleting it.
  auto on = ToggleLaunchAtLogin(item);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
}

// An entry written before "TryExec=" existed is rewritten at the next start, still on
// or off as it was; a current entry and a removed one are left alone.
TEST_F(LaunchAtLoginTest, OlderEntriesGainTryExecAndKeepTheirState) {
  const std::string old_entry =
      "[Desktop Entry]\nType=Application\nName=Plovex Print Agent\nExec=\"/usr/bin/"
      "plovex-print-agent\"\nTerminal=false\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool enabled;
    std::vector<std::string> lines;  // lines the entry holds afterwards ("" = no entry)
  } cases[] = {
      {"old and on",
       old_entry + "X-GNOME-Autostart-enabled=true\n",
       true,
       {"TryExec=/opt/Plovex Apps/plovex-print-agent", "X-GNOME-Autostart-enabled=true"}},
      {"old and hidden",
       old_entry + "Hidden=true\n",
       false,
       {"TryExec=/opt/Plovex Apps/plovex-print-agent", "Hidden=true"}},
      {"old and off for GNOME",
       old_entry + "X-GNOME-Autostart-enabled=false\n",
       true,
       {"TryExec=/opt/Plovex Apps/plovex-print-agent", "X-GNOME-Autostart-enabled=false"}},
      {"current, edited by hand",
       "[Desktop Entry]\nTryExec=/somewhere/else\nExec=x\n",
       true,
       {"TryExec=/somewhere/else", "Exec=x"}},
      {"turned off (removed)", std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_TRUE(WriteFileAtomic(EntryPath(), *c.before).ok());
    } else {
      ::unlink(EntryPath().c_str());
    }
    CountingItem item = NewItem();
    settings_.Set(kLaunchAtLoginConfiguredKey, true);
    EXPECT_EQ(ConfigureLaunchAtLogin(item, settings_), c.enabled);
    EXPECT_EQ(item.registrations, 0);
    auto text = ReadFile(EntryPath());
    ASSERT_EQ(text.ok(), c.before.has_value());
    if (!text.ok()) continue;
    std::vector<std::string> lines = SplitString(*text, '\n');
    for (const std::string& want : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << *text;
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("TryExec=", 0) == 0; }),
              1)
        << *text;
  }
}

TEST_F(LaunchAtLoginTest, FailingRegistration) {
  // A plain file where the autostart folder should be.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() + "/autostart", "not a folder").ok());
  CountingItem item = NewItem();
  // First run: the failure is ignored, the setting is set anyway.
  EXPECT_FALSE(ConfigureLaunchAtLogin(item, settings_));
  EXPECT_TRUE(settings_.Get(kLaunchAtLoginConfiguredKey));
  // From the menu: an error to show; the check mark stays off.
  auto toggled = ToggleLaunchAtLogin(item);
  ASSERT_FALSE(toggled.ok());
  // The reason for the failure must reach the message, since that text is what the alert shows.
  EXPECT_NE(toggled.status().message().find("not a directory"), std::string::npos)
      << toggled.status().message();
  EXPECT_FALSE(item.Enabled());
}

TEST(DesktopExecValueTest, QuotesAndEscapes) {
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/bin/plovex-print-agent", R"("/usr/bin/plovex-print-agent")"},
      {"/opt/My Apps/app", R"("/opt/My Apps/app")"},
      {"/opt/100%/app", R"("/opt/100%%/app")"},
      {"/opt/a\"b/app", R"("/opt/a\\"b/app")"},
      {"/opt/$HOME/`x`/app", R"("/opt/\\$HOME/\\`x\\`/app")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExecValue(c.path), c.want) << c.path;
  // TryExec is a plain string value: no quotes, no %% doubling.
  EXPECT_EQ(DesktopStringValue("/opt/100% My Apps/back\\slash\tx"),
            R"(/opt/100% My Apps/back\\slash\tx)");
}

}  // namespace
}  // namespace plovex::menubar
