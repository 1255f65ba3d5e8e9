#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "common/user_dirs.h"
#include "menubar/app/platform.h"
#include "menubar/supervision.h"
#include "menubar/texts.h"

namespace plovex::menubar {

void SetAccessoryActivationPolicy() {}

QString AgentExecutablePath() {
  return QCoreApplication::applicationDirPath() + "/" + kAgentExecutableName;
}

QString ApplicationPath() { return QCoreApplication::applicationFilePath(); }

QString OsVersionText() {
  return QSysInfo::prettyProductName() + ", kernel " + QSysInfo::kernelVersion();
}

void PrepareAgentProcess(QProcess* process) {
  pid_t parent = getpid();
  process->setChildProcessModifier([parent] {
    // Runs in the child between fork and exec: only async-signal-safe calls.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) raise(SIGTERM);
  });
}

std::unique_ptr<LoginItem> NewLoginItem() {
  auto config = UserConfigDir();
  return NewXdgAutostartItem(config.ok() ? *config : std::string("/nonexistent"),
                             QCoreApplication::applicationFilePath().toStdString());
}

void PostNotification(QSystemTrayIcon* tray, const QString& title, const QString& message) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString service = "org.freedesktop.Notifications";
  if (bus.isConnected() && bus.interface() != nullptr &&
      bus.interface()->isServiceRegistered(service).value()) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, "/org/freedesktop/Notifications",
                                                       service, "Notify");
    call << QString(text::kProductName) << uint(0) << QString("printer") << title << message
         << QStringList() << QVariantMap() << int(-1);
    bus.call(call, QDBus::NoBlock);
    return;
  }
  if (tray != nullptr && tray->isVisible() && QSystemTrayIcon::supportsMessages()) {
    tray->showMessage(title, message, tray->icon(), 10000);
  }
}

}  // namespace plovex::menubar
