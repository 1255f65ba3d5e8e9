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

  Status Register() override { return WriteFileAtomic(path_, Entry(true, true)); }

  Status Upgrade() override {
    auto text = ReadFile(path_);
    if (!text.ok()) return Status::OK();  // no entry: the user's choice stands
    bool shown = true, gnome_enabled = true;
    for (const std::string& line : SplitString(*text, '\n')) {
      const std::string trimmed = TrimSpace(line);
      if (HasPrefix(trimmed, "TryExec=")) return Status::OK();
      if (trimmed == "Hidden=true") shown = false;
      if (trimmed == "X-GNOME-Autostart-enabled=false") gnome_enabled = false;
    }
    return WriteFileAtomic(path_, Entry(shown, gnome_enabled));
  }

  Status Unregister() override {
    // An entry that is already gone is a success, so removing twice is harmless.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return ErrnoStatus("remove", path_, errno);
    }
    return Status::OK();
  }

 private:
  std::string Entry(bool shown, bool gnome_enabled) const {
    std::string entry = std::string("[Desktop Entry]\n") + "Type=Application\n" +
                        "Name=" + text::kProductName + "\n" +
                        "Comment=Runs the print agent and shows its state in the tray\n" +
                        "Exec=" + DesktopExecValue(executable_) + "\n" +
                        "TryExec=" + DesktopStringValue(executable_) + "\n" +
                        "Icon=plovex-print-agent\n" + "Terminal=false\n" +
                        "X-GNOME-Autostart-enabled=" + (gnome_enabled ? "true" : "false") + "\n";
    if (!shown) entry += "Hidden=true\n";
    return entry;
  }

  const std::string path_;
  const std::string executable_;
};

}  // namespace

std::unique_ptr<LoginItem> NewXdgAutostartItem(std::string config_dir, std::string executable) {
  return std::make_unique<XdgAutostartItem>(std::move(config_dir), std::move(executable));
}

std::string DesktopStringValue(const std::string& text) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string DesktopExecValue(const std::string& path) {
  // Inside the quoted argument ", `, $ and \ take a backslash, and % is written %%; the
  // value as a whole is then a string value (each backslash escaped once more).
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c == '%' ? std::string("%%") : std::string(1, c);
  }
  quoted += '"';
  return DesktopStringValue(quoted);
}

bool ConfigureLaunchAtLogin(LoginItem& item, BoolSettings& settings) {
  if (!settings.Get(kLaunchAtLoginConfiguredKey)) {
    item.Register().IgnoreError();
    settings.Set(kLaunchAtLoginConfiguredKey, true);
  }
  item.Upgrade().IgnoreError();  // tried again at the next start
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
