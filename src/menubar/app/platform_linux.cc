/*
 * Does the tray's desktop-dependent work on Linux: it locates the sibling programs, ties the
 * agent's life to the tray's, posts notifications and runs xdg-open and pkexec as child processes.
 * Notifications go to the session bus first and to the tray icon's balloon when Post returns
 * false; both routes keep only the latest click callback. The two child-process functions share
 * one pattern: a parentless QProcess, a `report` closure that calls `done` at most once and
 * schedules the process object's deletion, and signal handlers connected before the start. Their
 * results arrive through the event loop, which must be running.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVariantMap>

#include "common/log.h"
#include "common/user_dirs.h"
#include "menubar/app/platform.h"
#include "menubar/supervision.h"
#include "menubar/texts.h"
#include "menubar/update.h"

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
  // Read before the fork, because the child needs the tray's id to compare with its own parent.
  pid_t parent = getpid();
  // The kernel ties the death signal to the thread that started the child, not to the whole
  // process, so the agent must be started from a thread that lives as long as the application,
  // here the main one.
  process->setChildProcessModifier([parent] {
    // Runs in the child between fork and exec: only async-signal-safe calls.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The kernel reports only a parent's death that follows the prctl call. If the tray died
    // between fork and prctl, the child already has another parent and no signal would come, so it
    // sends itself the SIGTERM.
    if (getppid() != parent) raise(SIGTERM);
  });
}

std::unique_ptr<LoginItem> NewLoginItem() {
  // Without a config directory the item is still created, on a placeholder path.
  auto config = UserConfigDir();
  return NewXdgAutostartItem(config.ok() ? *config : std::string("/nonexistent"),
                             QCoreApplication::applicationFilePath().toStdString());
}

namespace {

// The freedesktop notification service: each notification names the previous one's id
// to replace it, and a click on it ("default" action) comes back as ActionInvoked.
class NotificationCenter : public QObject {
  Q_OBJECT

 public:
  static NotificationCenter& Get() {
    static auto* center = new NotificationCenter();  // lives as long as the application
    return *center;
  }

  // False when the session has no notification service.
  bool Post(const QString& title, const QString& message, std::function<void()> on_click) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The order matters: interface() is usable only on a connected bus. A service that the bus
    // could start on demand but that is not running counts as absent, which sends the caller to
    // the balloon.
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(kService).value()) {
      return false;
    }
    // One subscription serves all posts; a second would run the callback twice for one click. When
    // connecting fails the flag stays false and the next post tries again.
    if (!subscribed_) {
      subscribed_ = bus.connect(kService, kPath, kService, "ActionInvoked", this,
                                SLOT(ActionInvoked(uint, QString)));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    QStringList actions;
    // The service reads this list as pairs of key and label. With no callback it stays empty, so
    // the notification offers no action.
    if (on_click) actions << "default" << text::kOpenPrintAgent;
    // The order and types are fixed by the Notify method: application name, id to replace, icon,
    // title, body, actions, hints, time-out. A `shown_` of 0 asks for a new notification, and -1
    // leaves the display time to the service.
    call << QString(text::kProductName) << shown_ << QString("printer") << title << message
         << actions << QVariantMap() << int(-1);
    on_click_ = std::move(on_click);
    // Replies come later, so another post may have been made meanwhile. With posts numbered 1 and
    // 2 both under way, the reply to 1 finds `generation_` at 2 and is ignored, and `shown_` takes
    // the id from reply 2.
    uint generation = ++generation_;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* w) {
              QDBusPendingReply<uint> reply = *w;
              if (!reply.isError() && generation == generation_) shown_ = reply.value();
              w->deleteLater();
            });
    return true;
  }

 private Q_SLOTS:
  // The service may also announce clicks on other programs' notifications, hence the comparison
  // with the id shown last.
  void ActionInvoked(uint id, const QString& key) {
    if (id == shown_ && key == "default" && on_click_) on_click_();
  }

 private:
  static constexpr char kService[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";

  bool subscribed_ = false;
  uint shown_ = 0;  // the id of the notification on screen (0: none)
  uint generation_ = 0;
  std::function<void()> on_click_;
};

}  // namespace

void OpenFolder(const QString& path, std::function<void(bool)> done) {
  auto* opener = new QProcess();
  opener->setProgram("xdg-open");
  // A file URL starts with its scheme, so xdg-open cannot take the path for an option.
  opener->setArguments({QUrl::fromLocalFile(path + "/").toString()});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  opener->setStandardErrorFile(QProcess::nullDevice());
  auto reported = std::make_shared<bool>(false);
  // The closure is copied into both connections below, so the flag sits on the heap where the
  // copies share it. Deletion is deferred because `report` runs inside a signal of `opener`
  // itself.
  auto report = [opener, done = std::move(done), reported](bool opened) {
    if (*reported) return;
    *reported = true;
    opener->deleteLater();
    done(opened);
  };
  // A program that fails to start never emits finished, so that case is reported here. A crash
  // emits both signals and is left to the handler below, where its exit status yields false.
  QObject::connect(opener, &QProcess::errorOccurred, opener, [report](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) report(false);
  });
  QObject::connect(opener, &QProcess::finished, opener,
                   [report](int code, QProcess::ExitStatus status) {
                     report(status == QProcess::NormalExit && code == 0);
                   });
  opener->start();
}

QString WindowExecutablePath() {
  return QCoreApplication::applicationDirPath() + "/" + kWindowExecutableName;
}

void PostNotification(QSystemTrayIcon* tray, const QString& title, const QString& message,
                      std::function<void()> on_click) {
  // `on_click` is passed as a copy, so it is still intact for the balloon when Post declines.
  if (NotificationCenter::Get().Post(title, message, on_click)) return;
  // Qt's own balloon: a new message replaces the one showing.
  if (tray != nullptr && tray->isVisible() && QSystemTrayIcon::supportsMessages()) {
    // messageClicked does not say which message was clicked, so the handler looks up the latest
    // callback here. The function object is never freed, which keeps it valid for a click during
    // shutdown.
    static std::function<void()>* clicked = new std::function<void()>();
    static QSystemTrayIcon* connected = nullptr;
    // Connects once per tray icon; connecting on each message would run the callback several times
    // per click.
    if (connected != tray) {
      QObject::connect(tray, &QSystemTrayIcon::messageClicked, tray, [] {
        if (*clicked) (*clicked)();
      });
      connected = tray;
    }
    *clicked = std::move(on_click);
    tray->showMessage(title, message, tray->icon(), 10000);
  }
}

void InstallUpdate(const QStringList& files, std::function<void(const InstallOutcome&)> done) {
  std::vector<std::string> paths;
  for (const QString& file : files) paths.push_back(file.toStdString());
  QStringList arguments;
  for (const std::string& a : PrivilegedInstallArguments(paths))
    arguments << QString::fromStdString(a);
  // Built up front from the same paths, so each outcome carries the command, not just the
  // failures.
  const QString manual = QString::fromStdString(ManualInstallCommand(paths));

  // No shell: pkexec runs apt-get with exactly these arguments, in the environment
  // polkit gives it.
  auto* installer = new QProcess();
  installer->setProgram(kPkexecProgram);
  installer->setArguments(arguments);
  installer->setStandardInputFile(QProcess::nullDevice());
  // Error output joins standard output, so the single read handler also receives apt's "E: "
  // lines.
  installer->setProcessChannelMode(QProcess::MergedChannels);
  // The end of apt-get's output, for the log and the reason of a failure.
  constexpr qsizetype kOutputTail = 16 * 1024;
  auto output = std::make_shared<QByteArray>();
  QObject::connect(installer, &QProcess::readyReadStandardOutput, installer, [installer, output] {
    output->append(installer->readAllStandardOutput());
    // Drops the oldest bytes: at 20000 bytes held, 3616 go from the front and 16384 remain. The
    // first remaining line may therefore begin in the middle.
    if (output->size() > kOutputTail) output->remove(0, output->size() - kOutputTail);
  });
  auto reported = std::make_shared<bool>(false);
  auto report = [installer, done = std::move(done), reported, manual](InstallOutcome::Kind kind,
                                                                      const QString& detail) {
    if (*reported) return;
    *reported = true;
    installer->deleteLater();
    done(InstallOutcome{kind, detail, manual});
  };
  QObject::connect(installer, &QProcess::errorOccurred, installer,
                   [report](QProcess::ProcessError e) {
                     // Other errors are not reported here; when the process ends after one, the
                     // finished handler classifies it.
                     if (e == QProcess::FailedToStart) {
                       report(InstallOutcome::kFailed, QString(kPkexecProgram) + " is missing");
                     }
                   });
  QObject::connect(installer, &QProcess::finished, installer,
                   [installer, output, report](int code, QProcess::ExitStatus status) {
                     // Collects what arrived after the last read signal, since the reason for a
                     // failure tends to be at the very end.
                     output->append(installer->readAllStandardOutput());
                     const QStringList lines =
                         QString::fromUtf8(*output).split('\n', Qt::SkipEmptyParts);
                     for (const QString& line : lines)
                       log::Printf("tray: update: apt-get: {}", line.toStdString());
                     // Tested before the code, because an exit code means nothing after a crash.
                     if (status != QProcess::NormalExit) {
                       report(InstallOutcome::kFailed, "the installation stopped unexpectedly");
                       return;
                     }
                     log::Printf("tray: update: pkexec apt-get ended with {}", code);
                     switch (ClassifyPkexecExit(code)) {
                       case InstallExit::kInstalled:
                         report(InstallOutcome::kInstalled, QString());
                         return;
                       case InstallExit::kNotAuthorised:
                         report(InstallOutcome::kNotAuthorised, QString());
                         return;
                       case InstallExit::kFailed:
                         break;
                     }
                     // apt's own reason is its last error line ("E: ...").
                     QString why = QString("apt-get ended with code %1").arg(code);
                     // Runs from the end so that the last error wins. "E: Unable to lock
                     // directory" becomes "Unable to lock directory", the first three characters
                     // being cut; without such a line the text with the exit code stands.
                     for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                       if (it->startsWith("E: ")) {
                         why = it->mid(3).trimmed();
                         break;
                       }
                     }
                     report(InstallOutcome::kFailed, why);
                   });
  log::Printf("tray: update: running {} {}", kPkexecProgram, arguments.join(' ').toStdString());
  // Started only after the handlers are connected, so a failure to start cannot go unheard.
  installer->start();
}

}  // namespace plovex::menubar

#include "platform_linux.moc"
