#include <pwd.h>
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
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVariantMap>

#include "common/log.h"
#include "common/user_dirs.h"
#include "menubar/after_logout.h"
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

namespace {

// How a program run by RunCommand ended.
struct Finished {
  enum How { kNotStarted, kCrashed, kExited };
  How how = kNotStarted;
  int code = -1;
  QByteArray output;  // standard output and error together, at most its last 16 KiB
};

// Runs `program` with exactly `arguments` (no shell), standard input empty, without
// blocking the main thread; `done` runs later on the main thread.
void RunCommand(const QString& program, const QStringList& arguments,
                std::function<void(const Finished&)> done) {
  auto* process = new QProcess();
  process->setProgram(program);
  process->setArguments(arguments);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setProcessChannelMode(QProcess::MergedChannels);
  constexpr qsizetype kOutputTail = 16 * 1024;
  auto output = std::make_shared<QByteArray>();
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, output] {
    output->append(process->readAllStandardOutput());
    if (output->size() > kOutputTail) output->remove(0, output->size() - kOutputTail);
  });
  auto reported = std::make_shared<bool>(false);
  auto report = [process, done = std::move(done), reported, output](Finished::How how, int code) {
    if (*reported) return;
    *reported = true;
    process->deleteLater();
    done(Finished{how, code, *output});
  };
  QObject::connect(process, &QProcess::errorOccurred, process, [report](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) report(Finished::kNotStarted, -1);
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, output, report](int code, QProcess::ExitStatus status) {
                     output->append(process->readAllStandardOutput());
                     report(status == QProcess::NormalExit ? Finished::kExited : Finished::kCrashed,
                            code);
                   });
  process->start();
}

}  // namespace

void OpenFolder(const QString& path, std::function<void(bool)> done) {
  RunCommand("xdg-open", {QUrl::fromLocalFile(path + "/").toString()},
             [done = std::move(done)](const Finished& f) {
               done(f.how == Finished::kExited && f.code == 0);
             });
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
  const QString manual = QString::fromStdString(ManualInstallCommand(paths));

  // No shell: pkexec runs apt-get with exactly these arguments, in the environment
  // polkit gives it.
  log::Printf("tray: update: running {} {}", kPkexecProgram, arguments.join(' ').toStdString());
  RunCommand(kPkexecProgram, arguments, [done = std::move(done), manual](const Finished& f) {
    auto report = [&](InstallOutcome::Kind kind, const QString& detail) {
      done(InstallOutcome{kind, detail, manual});
    };
    if (f.how == Finished::kNotStarted) {
      return report(InstallOutcome::kFailed, QString(kPkexecProgram) + " is missing");
    }
    const QStringList lines = QString::fromUtf8(f.output).split('\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) log::Printf("tray: update: apt-get: {}", line.toStdString());
    if (f.how == Finished::kCrashed) {
      return report(InstallOutcome::kFailed, "the installation stopped unexpectedly");
    }
    log::Printf("tray: update: pkexec apt-get ended with {}", f.code);
    switch (ClassifyPkexecExit(f.code)) {
      case InstallExit::kInstalled:
        return report(InstallOutcome::kInstalled, QString());
      case InstallExit::kNotAuthorised:
        return report(InstallOutcome::kNotAuthorised, QString());
      case InstallExit::kFailed:
        break;
    }
    // apt's own reason is its last error line ("E: ...").
    QString why = QString("apt-get ended with code %1").arg(f.code);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->startsWith("E: ")) {
        why = it->mid(3).trimmed();
        break;
      }
    }
    report(InstallOutcome::kFailed, why);
  });
}

namespace {

// This account's login name ("" when the system does not know it). Kept once found: the
// lookup may ask a directory service over the network, and the health poll reads the
// state of printing after logout on the main thread.
const std::string& UserName() {
  static std::string name;
  if (!name.empty()) return name;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  }
  return name;
}

// The last line of a command's output: its reason for failing, as people read it.
QString LastLine(const QByteArray& output) {
  const QStringList lines = QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
  return lines.isEmpty() ? QString() : lines.back().trimmed();
}

}  // namespace

bool AfterLogoutAvailable() {
  return QFileInfo(kLoginctlProgram).isExecutable() && QFileInfo(kSystemctlProgram).isExecutable();
}

AfterLogout ReadAfterLogoutState() {
  auto config = UserConfigDir();
  return ReadAfterLogout(kLingerDir, config.ok() ? *config : std::string("/nonexistent"),
                         UserName());
}

QString ManualAfterLogoutText() {
  return QString::fromStdString(ManualAfterLogoutCommands(UserName()));
}

void EnableLingering(std::function<void(const CommandOutcome&)> done) {
  QStringList arguments;
  for (const std::string& a : EnableLingerArguments(UserName()))
    arguments << QString::fromStdString(a);
  log::Printf("tray: print after logout: running {} {}", kPkexecProgram,
              arguments.join(' ').toStdString());
  RunCommand(kPkexecProgram, arguments, [done = std::move(done)](const Finished& f) {
    if (f.how == Finished::kNotStarted) {
      return done({CommandOutcome::kFailed, QString(kPkexecProgram) + " is missing"});
    }
    log::Printf("tray: print after logout: pkexec loginctl ended with {}", f.code);
    if (f.how == Finished::kExited) {
      switch (ClassifyPkexecExit(f.code)) {
        case InstallExit::kInstalled:
          return done({CommandOutcome::kDone, QString()});
        case InstallExit::kNotAuthorised:
          return done({CommandOutcome::kNotAuthorised, QString()});
        case InstallExit::kFailed:
          break;
      }
    }
    const QString why = LastLine(f.output);
    done({CommandOutcome::kFailed,
          why.isEmpty() ? QString("loginctl ended with code %1").arg(f.code) : why});
  });
}

void SetAgentService(bool enable, std::function<void(const CommandOutcome&)> done) {
  QStringList arguments;
  for (const std::string& a : AgentServiceArguments(enable)) arguments << QString::fromStdString(a);
  log::Printf("tray: print after logout: running {} {}", kSystemctlProgram,
              arguments.join(' ').toStdString());
  RunCommand(kSystemctlProgram, arguments, [done = std::move(done)](const Finished& f) {
    if (f.how == Finished::kExited && f.code == 0) return done({CommandOutcome::kDone, QString()});
    const QString why = LastLine(f.output);
    log::Printf("tray: print after logout: systemctl ended with {}: {}", f.code, why.toStdString());
    done({CommandOutcome::kFailed,
          why.isEmpty() ? QString("systemctl ended with code %1").arg(f.code) : why});
  });
}

}  // namespace plovex::menubar

#include "platform_linux.moc"
