/*
 * Keeps the launch-at-login state in one desktop entry file: its presence and content are the
 * state, and no copy is cached. The two functions at the end work on the LoginItem interface, so
 * the rules do not depend on XDG, and both report the state by asking the item again after acting.
 */
#include "menubar/login_item.h"

#include <errno.h>
#include <unistd.h>

#include "common/file_util.h"
#include "common/strings.h"
#include "menubar/texts.h"

namespace plovex::menubar {
namespace {

class XdgAutostartItem : public LoginItem {
 public:
  XdgAutostartItem(std::string config_dir, std::string executable)
      : path_(config_dir + "/autostart/plovex-print-agent.desktop"),
        executable_(std::move(executable)) {}

  bool Enabled() const override {
    auto text = ReadFile(path_);
    // An entry that cannot be read counts as off, the same as a missing one.
    if (!text.ok()) return false;
    for (const std::string& line : SplitString(*text, '\n')) {
      if (TrimSpace(line) == "Hidden=true") return false;
    }
    return true;
  }

  Status Register() override {
    std::string entry = std::string("[Desktop Entry]\n") +
                        "Type=Application\n"
                        "Name=" +
                        text::kProductName +
                        "\n"
                        "Comment=Runs the print agent and shows its state in the tray\n"
                        "Exec=" +
                        DesktopExecValue(executable_) +
                        "\n"
                        "Icon=plovex-print-agent\n"
                        "Terminal=false\n"
                        "X-GNOME-Autostart-enabled=true\n";
    // The whole entry is replaced, so an earlier "Hidden=true" line disappears and the item counts
    // as enabled again.
    return WriteFileAtomic(path_, entry);
  }

  Status Unregister() override {
    // An entry that is already gone is a success, so removing twice is harmless.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return ErrnoStatus("remove", path_, errno);
    }
    return Status::OK();
  }

 private:
  const std::string path_;
  const std::string executable_;
};

}  // namespace

std::unique_ptr<LoginItem> NewXdgAutostartItem(std::string config_dir, std::string executable) {
  return std::make_unique<XdgAutostartItem>(std::move(config_dir), std::move(executable));
}

std::string DesktopExecValue(const std::string& path) {
  // Inside the quoted argument ", `, $ and \ take a backslash; the value as a whole
  // then escapes each backslash once more, and % is written %%.
  std::string quoted = "\"";
  // Two passes are needed because the escapes stack: a $ becomes \$ here and \\$ in the second
  // pass, while one backslash ends up as four.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else if (c == '\n') {
      value += "\\n";
    } else {
      value += c;
    }
  }
  return value;
}

bool ConfigureLaunchAtLogin(LoginItem& item, BoolSettings& settings) {
  if (!settings.Get(kLaunchAtLoginConfiguredKey)) {
    item.Register().IgnoreError();
    settings.Set(kLaunchAtLoginConfiguredKey, true);
  }
  return item.Enabled();
}

Result<bool> ToggleLaunchAtLogin(LoginItem& item) {
  Status done = item.Enabled() ? item.Unregister() : item.Register();
  if (!done.ok()) return done;
  // Reading the state back, instead of inverting the old one, returns what the item really
  // reports.
  return item.Enabled();
}

}  // namespace plovex::menubar
