#pragma once
// The few things the tray application does differently on Linux and macOS
// (platform_linux.cc, platform_darwin.mm).
//
// Thread safety: main thread only.

#include <QString>

#include <memory>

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

// Posts a desktop notification; `tray` (may be null or hidden) is the fallback where
// the desktop has no notification service. Each notification is new; none replaces
// another.
void PostNotification(QSystemTrayIcon* tray, const QString& title, const QString& message);

}  // namespace plovex::menubar
