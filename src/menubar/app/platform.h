#pragma once
// The few things the tray application does differently on Linux and macOS
// (platform_linux.cc, platform_darwin.mm).
//
// Thread safety: main thread only.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "menubar/after_logout.h"
#include "menubar/login_item.h"

class QProcess;
class QSystemTrayIcon;

namespace plovex::menubar {

// macOS: no Dock icon and no application menu. Linux: nothing to do.
void SetAccessoryActivationPolicy();

// The agent executable beside the application's own executable (inside the bundle's
// Contents/MacOS on macOS).
QString AgentExecutablePath();

// What the diagnostics file names as the application's path: the executable on
// Linux, the bundle on macOS.
QString ApplicationPath();

// The operating system's version as shown to people, e.g. "Debian GNU/Linux 12
// (bookworm), kernel 6.1.0-18-amd64".
QString OsVersionText();

// Prepares the agent's process: on Linux the agent also receives SIGTERM when the
// application ends without stopping it (a crash, a lost display connection).
void PrepareAgentProcess(QProcess* process);

// The application's login item: the XDG autostart entry on Linux, SMAppService on
// macOS.
std::unique_ptr<LoginItem> NewLoginItem();

// Opens the folder `path` in the file manager. `done` runs later on the main thread
// with false when nothing opened it (Linux: xdg-open missing or failing, as on a
// desktop without a file manager).
void OpenFolder(const QString& path, std::function<void(bool)> done);

inline constexpr char kWindowExecutableName[] = "plovex-print-agent-window";

// The status window program (kWindowExecutableName) beside the application's
// own executable.
QString WindowExecutablePath();

// Posts a desktop notification that replaces the one the application posted before,
// so at most one is on screen; `tray` (may be null or hidden) is the fallback where
// the desktop has no notification service. `on_click` (may be empty) runs on the main
// thread when the person clicks the notification, where the desktop reports clicks.
void PostNotification(QSystemTrayIcon* tray, const QString& title, const QString& message,
                      std::function<void()> on_click);

// What became of an update handed to InstallUpdate.
struct InstallOutcome {
  enum Kind {
    kInstalled,      // Linux: every package is installed
    kOpened,         // macOS: the system installer has the package
    kNotAuthorised,  // Linux: the administrator's authentication was dismissed or refused
    kFailed,         // nothing installed: `detail` says why
  };
  Kind kind = kFailed;
  QString detail;
  // What installs the packages by hand (Linux: the apt-get command for a terminal);
  // empty where there is none.
  QString manual_command;
};

// Installs the verified packages `files` (absolute paths, in installation order), without
// blocking the main thread; `done` runs later on the main thread. Linux: one
// "pkexec apt-get install" of all of them, so they are upgraded together. macOS: the
// single .pkg is opened in the system installer.
void InstallUpdate(const QStringList& files, std::function<void(const InstallOutcome&)> done);

// Printing after logout (after_logout.h): on Linux, systemd's lingering and the agent's
// user unit. Not available without loginctl and systemctl (nor on macOS, where the
// launch agent ends with the session in the same way).
bool AfterLogoutAvailable();
AfterLogout ReadAfterLogoutState();
// The steps by hand, for a terminal (ManualAfterLogoutCommands for this account).
QString ManualAfterLogoutText();

// What became of a command run for the person.
struct CommandOutcome {
  enum Kind {
    kDone,
    kNotAuthorised,  // the administrator's authentication was dismissed or refused
    kFailed,         // `detail` says why
  };
  Kind kind = kFailed;
  QString detail;
};

// Lets this account's services run after logout: "pkexec loginctl enable-linger
// <user>", which asks for the administrator's password. `done` runs later on the main
// thread.
void EnableLingering(std::function<void(const CommandOutcome&)> done);
// Enables and starts the agent's user unit (or disables and stops it): "systemctl
// --user enable|disable --now PlovexPrintAgent.service". `done` as above.
void SetAgentService(bool enable, std::function<void(const CommandOutcome&)> done);

}  // namespace plovex::menubar
