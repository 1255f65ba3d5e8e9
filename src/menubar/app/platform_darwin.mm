// macOS pieces of the tray application. Built only on macOS.
#import <AppKit/AppKit.h>
#import <ServiceManagement/ServiceManagement.h>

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

namespace {

// The main application's login item (macOS 13 and later; the bundle's minimum system
// version is 13).
class MainAppLoginItem : public LoginItem {
 public:
  bool Enabled() const override {
    return SMAppService.mainAppService.status == SMAppServiceStatusEnabled;
  }
  Status Register() override {
    NSError* error = nil;
    return Outcome([SMAppService.mainAppService registerAndReturnError:&error], error);
  }
  Status Unregister() override {
    NSError* error = nil;
    return Outcome([SMAppService.mainAppService unregisterAndReturnError:&error], error);
  }

 private:
  static Status Outcome(BOOL ok, NSError* error) {
    if (ok) return Status::OK();
    return Status::Error(error != nil ? error.localizedDescription.UTF8String : "failed");
  }
};

}  // namespace

std::unique_ptr<LoginItem> NewLoginItem() { return std::make_unique<MainAppLoginItem>(); }

void PostNotification(QSystemTrayIcon* tray, const QString& title, const QString& message) {
  // Qt posts through the user notification centre; shown as a banner with sound.
  if (tray != nullptr) tray->showMessage(title, message, QSystemTrayIcon::NoIcon, 10000);
}

}  // namespace plovex::menubar
