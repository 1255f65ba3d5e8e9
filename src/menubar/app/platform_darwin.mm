// macOS pieces of the tray application. Built only on macOS.
#import <AppKit/AppKit.h>
#import <ServiceManagement/ServiceManagement.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QOperatingSystemVersion>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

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

QString ApplicationPath() { return QString::fromNSString([[NSBundle mainBundle] bundlePath]); }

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

void OpenFolder(const QString& path, std::function<void(bool)> done) {
  bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(path + "/"));
  QTimer::singleShot(0, [done = std::move(done), opened] { done(opened); });
}

QString WindowExecutablePath() {
  return QCoreApplication::applicationDirPath() + "/" + kWindowExecutableName;
}

void PostNotification(QSystemTrayIcon* tray, const QString& title, const QString& message,
                      std::function<void()> on_click) {
  // Qt posts through the user notification centre; shown as a banner with sound.
  if (tray == nullptr) return;
  static std::function<void()>* clicked = new std::function<void()>();
  static QSystemTrayIcon* connected = nullptr;
  if (connected != tray) {
    QObject::connect(tray, &QSystemTrayIcon::messageClicked, tray, [] {
      if (*clicked) (*clicked)();
    });
    connected = tray;
  }
  *clicked = std::move(on_click);
  tray->showMessage(title, message, QSystemTrayIcon::NoIcon, 10000);
}

void InstallUpdate(const QStringList& files, std::function<void(const InstallOutcome&)> done) {
  // One .pkg carries everything; the system installer takes it from here.
  const bool opened =
      !files.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(files.front()));
  InstallOutcome outcome;
  outcome.kind = opened ? InstallOutcome::kOpened : InstallOutcome::kFailed;
  if (!opened) outcome.detail = "the package could not be opened";
  QTimer::singleShot(0, [done = std::move(done), outcome] { done(outcome); });
}

// A launch agent ends with its user's session; a launch daemon would be another
// product. Not offered.
bool AfterLogoutAvailable() { return false; }
AfterLogout ReadAfterLogoutState() { return {}; }
QString ManualAfterLogoutText() { return QString(); }

void EnableLingering(std::function<void(const CommandOutcome&)> done) {
  QTimer::singleShot(0, [done = std::move(done)] {
    done({CommandOutcome::kFailed, "not available on macOS"});
  });
}

void SetAgentService(bool, std::function<void(const CommandOutcome&)> done) {
  QTimer::singleShot(0, [done = std::move(done)] {
    done({CommandOutcome::kFailed, "not available on macOS"});
  });
}

}  // namespace plovex::menubar
