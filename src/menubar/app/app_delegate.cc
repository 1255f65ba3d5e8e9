#include "menubar/app/app_delegate.h"

#include <chrono>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <fmt/format.h>

#include "common/file_util.h"
#include "common/log.h"
#include "menubar/app/platform.h"
#include "menubar/app/updater.h"
#include "menubar/diagnostics.h"
#include "menubar/texts.h"
#include "menubar/update_config.h"

namespace plovex::menubar {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A menu title shows text from the agent literally: "&" would mark a mnemonic and a
// tab would start a shortcut column.
QString MenuTitle(const std::string& s) {
  QString t = Q(s);
  t.replace('&', "&&");
  t.replace('\t', ' ');
  return t;
}

// True when the agent answered at all (any HTTP status): the body then counts, as
// long as it parses. A connection failure, time-out or cut-off answer does not.
bool GotAnswer(QNetworkReply* reply) {
  if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return false;
  switch (reply->error()) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::RemoteHostClosedError:
      return false;
    default:
      return true;
  }
}

// Each change of the information lines is logged: the menu's state is otherwise only
// visible on screen.
void LogLines(const MenuLines& lines) {
  log::Printf("tray: menu: {} | {} | {} | {}", lines.status, lines.pairing, lines.printers,
              lines.queue);
}

// The application's own settings (QSettings: ~/.config/Plovex/plovex-print-agent.conf on
// Linux, the user defaults on macOS).
class QtBoolSettings : public BoolSettings {
 public:
  bool Get(const std::string& key) const override {
    return settings_.value(Q(key), false).toBool();
  }
  void Set(const std::string& key, bool value) override {
    settings_.setValue(Q(key), value);
    settings_.sync();
  }

 private:
  mutable QSettings settings_{"Plovex", "plovex-print-agent"};
};

}  // namespace

AppDelegate::AppDelegate(QString agent_base_url, QObject* parent)
    : QObject(parent),
      agentBaseUrl_(std::move(agent_base_url)),
      healthUrl_(agentBaseUrl_ + "v1/health") {
  network_ = new QNetworkAccessManager(this);
  // The agent is on the loopback address: never through a proxy, never from a cache.
  network_->setProxy(QNetworkProxy::NoProxy);
  network_->setCookieJar(nullptr);
  Updater::Hooks hooks;
  hooks.set_title = [this](const QString& title) { updateMenuItem_->setText(title); };
  hooks.alert = [this](const QString& title, const QString& message) { showAlert(title, message); };
  hooks.ask = [](const QString& title, const QString& message) {
    log::Printf("tray: update offered: {}", title.toStdString());
    QMessageBox box;
    box.setWindowTitle(text::kProductName);
    box.setText(title);
    box.setInformativeText(message);
    QPushButton* download = box.addButton(text::kDownloadAndInstall, QMessageBox::AcceptRole);
    box.addButton(text::kLater, QMessageBox::RejectRole);
    box.setDefaultButton(download);
    box.exec();
    return box.clickedButton() == download;
  };
  hooks.open_url = [](const QUrl& url) {
    log::Printf("tray: opening {}", url.toString().toStdString());
    QDesktopServices::openUrl(url);
  };
  hooks.current_version = [this] {
    return monitor_.running_version().value_or(kApplicationVersion);
  };
  hooks.downloads_dir = [] {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  };
  updater_ = new Updater(CloudOrigin::Default(), std::move(hooks), this);
  healthTimer_ = new QTimer(this);
  healthTimer_->setInterval(int(kPollInterval.count()));
  connect(healthTimer_, &QTimer::timeout, this, &AppDelegate::checkHealth);
}

AppDelegate::~AppDelegate() {
  // Destroying a QProcess whose child runs would kill the child with SIGKILL and
  // wait for it; those children were sent SIGTERM and end by themselves.
  std::vector<QProcess*> all = retiredTasks_;
  if (agentTask_ != nullptr) all.push_back(agentTask_);
  for (QProcess* p : all) {
    if (p->state() != QProcess::NotRunning) {
      p->disconnect();
      p->setParent(nullptr);  // deliberately not destroyed
    }
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  SetAccessoryActivationPolicy();

  statusItem_ = std::make_unique<QSystemTrayIcon>();
  statusItem_->setIcon(QIcon(":/plovex/tray-icon.svg"));
  statusItem_->setToolTip(text::kProductName);
  buildMenu();
  statusItem_->setContextMenu(menu_.get());
  // A left click opens the same menu, as a menu bar item does.
  connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) {
              menu_->popup(QCursor::pos());
            }
          });
  statusItem_->show();
  // Desktops start their tray and their autostart programs in any order; give the
  // tray a few seconds before saying there is none.
  QTimer::singleShot(std::chrono::seconds(5), this, &AppDelegate::checkTrayPresence);

  configureLaunchAtLogin();
  // The first poll decides: no answer starts the agent, an answer from an agent that
  // is already running (the user service) is shown instead.
  healthTimer_->start();
  checkHealth();
  checkForUpdatesSilently();
  QTimer::singleShot(kStatusWindowDelay, this, &AppDelegate::openStatusWindow);
}

void AppDelegate::applicationShouldTerminate() {
  healthTimer_->stop();
  if (agentRunning()) {
    log::Printf("tray: stopping the agent (pid {})", agentTask_->processId());
    agentTask_->terminate();
  }
}

QAction* AppDelegate::disabledItem(const QString& title) {
  auto* item = menu_->addAction(title);
  item->setEnabled(false);
  return item;
}

QAction* AppDelegate::actionItem(const QString& title, void (AppDelegate::*action)()) {
  auto* item = menu_->addAction(title);
  connect(item, &QAction::triggered, this, action);
  return item;
}

void AppDelegate::buildMenu() {
  menu_ = std::make_unique<QMenu>();
  disabledItem(text::kProductName);
  MenuLines lines = CheckingLines();
  statusMenuItem_ = disabledItem(MenuTitle(lines.status));
  pairingMenuItem_ = disabledItem(MenuTitle(lines.pairing));
  printersMenuItem_ = disabledItem(MenuTitle(lines.printers));
  queueMenuItem_ = disabledItem(MenuTitle(lines.queue));
  shownLines_ = lines;
  LogLines(lines);
  menu_->addSeparator();
  actionItem(text::kOpenPrintAgent, &AppDelegate::openStatusWindow);
  actionItem(text::kViewLogs, &AppDelegate::viewLogs);
  actionItem(text::kExportDiagnostics, &AppDelegate::exportDiagnostics);
  updateMenuItem_ = actionItem(text::kCheckForUpdates, &AppDelegate::checkForUpdates);
  menu_->addSeparator();
  launchAtLoginMenuItem_ = actionItem(text::kLaunchAtLogin, &AppDelegate::toggleLaunchAtLogin);
  launchAtLoginMenuItem_->setCheckable(true);
  actionItem(text::kRestartAgent, &AppDelegate::restartAgent);
  menu_->addSeparator();
  actionItem(text::kQuit, &AppDelegate::quitAgent)->setShortcut(QKeySequence::Quit);
}

bool AppDelegate::agentRunning() const {
  return agentTask_ != nullptr && agentTask_->state() != QProcess::NotRunning;
}

void AppDelegate::setStatusLine(const QString& title) {
  MenuLines lines = shownLines_;
  lines.status = title.toStdString();
  setLines(lines);
}

void AppDelegate::setLines(const MenuLines& lines) {
  if (lines == shownLines_) return;
  shownLines_ = lines;
  statusMenuItem_->setText(MenuTitle(lines.status));
  pairingMenuItem_->setText(MenuTitle(lines.pairing));
  printersMenuItem_->setText(MenuTitle(lines.printers));
  queueMenuItem_->setText(MenuTitle(lines.queue));
  LogLines(lines);
}

void AppDelegate::startAgent() {
  QString path = AgentExecutablePath();
  QFileInfo info(path);
  bool other_answers =
      lastPollSource_ == PollSource::kSameUser || lastPollSource_ == PollSource::kOtherUser;
  switch (DecideStart(agentRunning(), info.isFile() && info.isExecutable(), other_answers)) {
    case StartStep::kAlreadyRunning:
    case StartStep::kOtherAgentAnswers:
      return;
    case StartStep::kExecutableMissing:
      setStatusLine(text::kExecutableMissing);
      return;
    case StartStep::kLaunch:
      break;
  }
  // The previous handle's process has ended (or never started): safe to destroy.
  if (agentTask_ != nullptr) agentTask_->deleteLater();

  auto* task = new QProcess(this);
  agentTask_ = task;
  task->setProgram(path);
  task->setArguments({});
  task->setStandardInputFile(QProcess::nullDevice());
  task->setStandardOutputFile(QProcess::nullDevice());
  task->setStandardErrorFile(QProcess::nullDevice());
  std::vector<std::string> app_env;
  for (const QString& entry : QProcess::systemEnvironment()) app_env.push_back(entry.toStdString());
  QStringList env;
  for (const std::string& entry : AgentEnvironment(app_env, QDir::tempPath().toStdString())) {
    env << Q(entry);
  }
  task->setEnvironment(env);
  PrepareAgentProcess(task);
  connect(task, &QProcess::errorOccurred, this, [this, task](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    log::Printf("tray: the agent failed to start: {}", task->errorString().toStdString());
    if (task == agentTask_) setStatusLine(text::kFailedToStart);
  });
  connect(task, &QProcess::started, this,
          [task] { log::Printf("tray: agent started (pid {})", task->processId()); });
  connect(task, &QProcess::finished, this, [this, task](int code, QProcess::ExitStatus status) {
    log::Printf("tray: agent ended ({} {})",
                status == QProcess::NormalExit ? "exit status" : "signal", code);
    auto it = std::find(retiredTasks_.begin(), retiredTasks_.end(), task);
    if (it != retiredTasks_.end()) {
      retiredTasks_.erase(it);
      task->deleteLater();
    }
  });
  task->start();
}

void AppDelegate::restartAgent() {
  if (agentRunning()) {
    agentTask_->terminate();
    retiredTasks_.push_back(agentTask_);
  } else if (agentTask_ != nullptr) {
    agentTask_->deleteLater();
  }
  agentTask_ = nullptr;
  setStatusLine(text::kRestarting);
  QTimer::singleShot(kRestartDelay, this, &AppDelegate::startAgent);
}

void AppDelegate::quitAgent() {
  healthTimer_->stop();
  if (agentRunning()) agentTask_->terminate();
  QCoreApplication::quit();  // aboutToQuit runs applicationShouldTerminate
}

QNetworkReply* AppDelegate::requestHealth() {
  QNetworkRequest request(healthUrl_);
  request.setTransferTimeout(int(std::chrono::milliseconds(kPollTimeout).count()));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = network_->get(request);
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > qint64(kMaxHealthBodyBytes)) reply->abort();
  });
  return reply;
}

void AppDelegate::checkHealth() {
  if (!pollGate_.TryBegin()) return;  // the polls in flight end by their time-out
  QNetworkReply* reply = requestHealth();
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    pollGate_.End();
    std::optional<json::Value> document;
    if (GotAnswer(reply)) document = ParseHealthBody(reply->readAll().toStdString());
    applyPoll(document);
  });
}

void AppDelegate::applyPoll(const std::optional<json::Value>& document) {
  const int port = healthUrl_.port(kDefaultAgentPort);
  // An agent of ours still ending after "Restart Agent" answers as our own.
  bool own_alive = agentRunning();
  for (QProcess* task : retiredTasks_)
    own_alive = own_alive || task->state() != QProcess::NotRunning;
  PollSource source =
      ClassifyPoll(document.has_value(), own_alive, [&] { return agentOnPortIsOurs_(port); });
  if (source != lastPollSource_ && source == PollSource::kSameUser) {
    log::Printf(
        "tray: an agent this application did not start answers on port {}; "
        "showing its state",
        port);
  } else if (source != lastPollSource_ && source == PollSource::kOtherUser) {
    log::Printf("tray: port {} is held by an agent of another user; not showing it", port);
  }
  lastPollSource_ = source;
  PollOutcome outcome;
  if (source == PollSource::kOtherUser) {
    // Nothing of it is shown, and no agent of ours could bind the port meanwhile.
    outcome = monitor_.Apply(std::nullopt, /*agent_running=*/true);
    outcome.lines.status = text::kPortHeldByOther;
  } else {
    outcome = monitor_.Apply(document, agentRunning());
  }
  setLines(outcome.lines);
  if (outcome.notification) {
    deliverNotification(Q(outcome.notification->title), Q(outcome.notification->message));
  }
  if (outcome.start_agent) startAgent();
}

void AppDelegate::deliverNotification(const QString& title, const QString& message) {
  log::Printf("tray: notification: {}: {}", title.toStdString(), message.toStdString());
  PostNotification(statusItem_.get(), title, message);
}

void AppDelegate::showAlert(const QString& title, const QString& message) {
  log::Printf("tray: alert: {}: {}", title.toStdString(), message.toStdString());
  QMessageBox box;
  box.setWindowTitle(text::kProductName);
  box.setText(title);
  box.setInformativeText(message);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

void AppDelegate::checkTrayPresence() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) return;
  deliverNotification(text::kProductName,
                      Q(fmt::format(text::kNoTrayMessage, agentBaseUrl_.toStdString())));
}

void AppDelegate::openStatusWindow() {
  if (!statusPanel_) {
    statusPanel_ = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                     Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    statusPanel_->setWindowTitle(text::kProductName);
    statusPanel_->resize(440, 620);
    auto* layout = new QVBoxLayout(statusPanel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    statusWebView_ = new QWebEngineView(statusPanel_.get());
    layout->addWidget(statusWebView_);
    connect(statusWebView_, &QWebEngineView::loadFinished, this, [this](bool ok) {
      log::Printf("tray: status page {}: {}", ok ? "loaded" : "failed to load",
                  statusWebView_->url().toString().toStdString());
    });
    statusPanel_->installEventFilter(this);
    log::Line("tray: status window created");
  }
  QWebEnginePage* page = statusWebView_->page();
  if (page->lifecycleState() != QWebEnginePage::LifecycleState::Active) {
    page->setLifecycleState(QWebEnginePage::LifecycleState::Active);
  }
  statusWebView_->load(QUrl(agentBaseUrl_));

  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    QRect frame = statusPanel_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    statusPanel_->move(frame.topLeft());
  }
  statusPanel_->show();
  statusPanel_->raise();
  statusPanel_->activateWindow();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == statusPanel_.get() && event->type() == QEvent::Hide) {
    // A closed window keeps its panel and view, but its page stops polling the agent
    // and its renderer process is released; the next open loads the page afresh.
    QTimer::singleShot(0, this, [this] {
      QWebEnginePage* page = statusWebView_->page();
      if (!statusPanel_->isVisible() && !page->isVisible() &&
          page->lifecycleState() == QWebEnginePage::LifecycleState::Active) {
        page->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
      }
    });
  }
  return QObject::eventFilter(watched, event);
}

void AppDelegate::checkForUpdates() { updater_->checkForUpdates(/*user_initiated=*/true); }

void AppDelegate::checkForUpdatesSilently() { updater_->checkForUpdates(/*user_initiated=*/false); }

void AppDelegate::configureLaunchAtLogin() {
  settings_ = std::make_unique<QtBoolSettings>();
  loginItem_ = NewLoginItem();
  launchAtLoginMenuItem_->setChecked(ConfigureLaunchAtLogin(*loginItem_, *settings_));
}

void AppDelegate::toggleLaunchAtLogin() {
  auto checked = ToggleLaunchAtLogin(*loginItem_);
  if (!checked.ok()) {
    // A checkable item flips itself when chosen; put the mark back.
    launchAtLoginMenuItem_->setChecked(loginItem_->Enabled());
    showAlert(kLaunchAtLoginAlertTitle, Q(checked.status().message()));
    return;
  }
  launchAtLoginMenuItem_->setChecked(*checked);
  log::Printf("tray: launch at login {}", *checked ? "on" : "off");
}

void AppDelegate::viewLogs() {
  auto folder = AgentDataFolder();
  if (!folder.ok()) {
    log::Printf("tray: view logs: {}", folder.status().message());
    return;
  }
  Status made = MakeDirs(*folder);
  if (!made.ok()) log::Printf("tray: view logs: {}", made.message());
  log::Printf("tray: view logs: opening {}", *folder);
  QDesktopServices::openUrl(QUrl::fromLocalFile(Q(*folder) + "/"));
}

void AppDelegate::exportDiagnostics() {
  QNetworkReply* reply = requestHealth();
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (!GotAnswer(reply)) {
      showAlert(text::kExportTitle, text::kExportUnavailable);
      return;
    }
    json::Value diagnostics =
        BuildDiagnostics(reply->readAll().toStdString(), std::chrono::system_clock::now(),
                         {OsVersionText().toStdString(), ApplicationPath().toStdString()});
    std::string data = EncodeDiagnostics(diagnostics);
    QString path = QFileDialog::getSaveFileName(nullptr, text::kExportTitle,
                                                QDir::home().filePath(kDiagnosticsFileName));
    if (path.isEmpty()) return;
    Status written = WriteFileAtomic(path.toStdString(), data);
    if (written.ok()) {
      log::Printf("tray: diagnostics saved to {}", path.toStdString());
    } else {
      log::Printf("tray: diagnostics not saved: {}", written.message());
    }
  });
}

}  // namespace plovex::menubar
