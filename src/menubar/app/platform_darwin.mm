// macOS pieces of the tray application. Built only on macOS.
#import <AppKit/AppKit.h>

#include <QCoreApplication>
#include <QDir>
#include <QOperatingSystemVersion>
#include <QProcess>
#include <QSystemTrayIcon>

#include "menubar/app/platform.h"
#include "menubar/supervision.h"

namespace plovex::menubar {

void SetAccessoryActivationPolicy() {
  [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
}

QString AgentExecutablePath() {
  // Contents/MacOS of the bundle, where the auxiliary executable lives.
  return QCoreApplication::applicationDirPath() + "/" + kAgentExecutableName;
}

QString ApplicationPath() {
  return QString::fromNSString([[NSBundle mainBundle] bundlePath]);
}

QString OsVersionText() {
  return QString::fromNSString([[NSProcessInfo processInfo] operatingSystemVersionString]);
}

void PrepareAgentProcess(QProcess*) {}

void PostNotification(QSystemTrayIcon* tray, const QString& title, const QString& message) {
  // Qt posts through the user notification centre; shown as a banner with sound.
  if (tray != nullptr) tray->showMessage(title, message, QSystemTrayIcon::NoIcon, 10000);
}

}  // namespace plovex::menubar
