#pragma once
// Launch at login: the login item and the rules around it.
//
// LoginItem is the system's registration of the application as something to start at
// login. On Linux it is the XDG autostart entry "plovex-print-agent.desktop" in the
// "autostart" folder of the user's configuration directory ($XDG_CONFIG_HOME or
// ~/.config): Register writes it atomically, Unregister removes it, and it counts as
// enabled when the file exists and does not say "Hidden=true". The entry names the
// executable twice: "Exec=" runs it, "TryExec=" makes the desktop skip the entry once
// that file is gone (the package removed). (On macOS the login item is SMAppService's
// main-application service.)
//
// The rules: on the first launch (the setting "launchAtLoginConfigured" false or
// absent) the application registers itself once, ignoring the outcome, and sets the
// setting to true also when that failed; later launches leave the user's choice
// alone, but bring an entry an older version wrote up to date (Upgrade). The menu item's check mark
// shows whether the item is enabled. Toggling unregisters an enabled item and registers any other;
// on an error the check mark stays as it was and the error's text is shown in an alert titled
// "Launch at Login".
//
// Thread safety: main thread only.

#include <memory>
#include <string>

#include "common/status.h"

namespace plovex::menubar {

inline constexpr char kLaunchAtLoginConfiguredKey[] = "launchAtLoginConfigured";
inline constexpr char kLaunchAtLoginAlertTitle[] = "Launch at Login";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool Enabled() const = 0;
  virtual Status Register() = 0;
  virtual Status Unregister() = 0;
  // Rewrites an entry an older version wrote (an autostart entry without "TryExec="),
  // keeping whether it is enabled ("Hidden=true", "X-GNOME-Autostart-enabled=false").
  // Nothing when there is no entry or it is current.
  virtual Status Upgrade() { return Status::OK(); }
};

// The application's persistent boolean settings.
class BoolSettings {
 public:
  virtual ~BoolSettings() = default;
  virtual bool Get(const std::string& key) const = 0;  // false when absent
  virtual void Set(const std::string& key, bool value) = 0;
};

// The XDG autostart entry in `config_dir`/autostart, starting `executable`.
std::unique_ptr<LoginItem> NewXdgAutostartItem(std::string config_dir, std::string executable);

// The "Exec" value that runs `path` with no arguments, quoted and escaped as desktop
// entries require.
std::string DesktopExecValue(const std::string& path);

// A desktop entry's string value: \\, \n, \t and \r escaped.
std::string DesktopStringValue(const std::string& text);

// Start-up: the first-run rule and the upgrade of an older entry; returns the check
// mark.
bool ConfigureLaunchAtLogin(LoginItem& item, BoolSettings& settings);

// Menu action: the new check mark, or the error to show (check mark unchanged).
Result<bool> ToggleLaunchAtLogin(LoginItem& item);

}  // namespace plovex::menubar
