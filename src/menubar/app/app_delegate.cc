#include "menubar/app/app_delegate.h"

#include <algorithm>
#include <chrono>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <fmt/format.h>

#include "common/file_util.h"
#include "common/log.h"
#include "menubar/after_logout.h"
#include "menubar/app/bounded_reply.h"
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
  // For example, "R&D", a tab and "2" become "R&&D 2", which the menu draws as "R&D 2".
  QString t = Q(s);
  t.replace('&', "&&");
  t.replace('\t', ' ');
  return t;
}

// True when the agent answered at all (any HTTP status): the body then counts, as
// long as it parses. A connection failure, time-out or cut-off answer does not.
bool GotAnswer(QNetworkReply* reply) {
  // Without a status code no HTTP response began, as with a refused connection.
  if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return false;
  switch (reply->error()) {
    // In these cases the headers may have arrived, so the status alone would pass, but the body is
    // incomplete. The abort() at a size limit ends up here as a cancelled operation.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::RemoteHostClosedError:
      return false;
    default:
      // Qt reports 4xx and 5xx statuses as errors too; a 503 with a JSON body comes through here
      // and counts as an answer.
      return true;
  }
}

const char* LookName(TrayLook look) {
  switch (look) {
    case TrayLook::kNormal:
      return "normal";
    case TrayLook::kAttention:
      return "attention";
    case TrayLook::kUnavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumeration. Without a default label the compiler can warn
  // when a new look has no name.
  return "";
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
    // A key that was never stored reads as false.
    return settings_.value(Q(key), false).toBool();
  }
  void Set(const std::string& key, bool value) override {
    settings_.setValue(Q(key), value);
    // Writes the change out now instead of leaving it to the later automatic sync, so it is not
    // lost if the process is killed soon after.
    settings_.sync();
  }

 private:
  mutable QSettings settings_{"Plovex", "plovex-print-agent"};
};

}  // namespace

// Wires up the network, the updater and the timer but shows nothing and starts no poll. The base
// URL has to end in "/", because "v1/health" is appended as it stands. health_url_ is built from
// the member, not from the moved-from parameter, so agent_base_url_ must stay declared before it.
AppDelegate::AppDelegate(QString agent_base_url, QObject* parent)
    : QObject(parent),
      agent_base_url_(std::move(agent_base_url)),
      health_url_(agent_base_url_ + "v1/health") {
  network_ = new QNetworkAccessManager(this);
  // The agent is on the loopback address: never through a proxy, never from a cache.
  network_->setProxy(QNetworkProxy::NoProxy);
  network_->setCookieJar(nullptr);
  Updater::Hooks hooks;
  // The menu item exists only after BuildMenu, so the updater must not be asked for a check before
  // then.
  hooks.set_title = [this](const QString& title) { update_menu_item_->setText(title); };
  hooks.alert = [this](const QString& title, const QString& message) { ShowAlert(title, message); };
  // Blocks in a nested event loop until the user answers. Closing the box without choosing counts
  // as "later", since only the download button gives true.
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
  hooks.install = [this](const QString& version, const QStringList& files) {
    InstallDownloadedUpdate(version, files);
  };
  hooks.current_version = [this] {
    // The version that counts is the one the monitor knows for the running agent; this
    // application's own version stands in while none is known.
    return monitor_.running_version().value_or(kApplicationVersion);
  };
  hooks.downloads_dir = [] {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  };
  updater_ = new Updater(CloudOrigin::Default(), std::move(hooks), this);
  health_timer_ = new QTimer(this);
  health_timer_->setInterval(int(kPollInterval.count()));
  connect(health_timer_, &QTimer::timeout, this, &AppDelegate::CheckHealth);
}

AppDelegate::~AppDelegate() {
  // Destroying a QProcess whose child runs would kill the child with SIGKILL and
  // wait for it; those children were sent SIGTERM and end by themselves.
  std::vector<QProcess*> all = retired_tasks_;
  if (agent_task_ != nullptr) all.push_back(agent_task_);
  for (QProcess* p : all) {
    if (p->state() != QProcess::NotRunning) {
      // The handlers capture this object, which is going away. Clearing the parent afterwards
      // keeps the QObject destructor from deleting the process object as a child.
      p->disconnect();
      p->setParent(nullptr);  // deliberately not destroyed
    }
  }
}

// Builds the visible parts first and starts the activity afterwards. BuildMenu must come before
// setContextMenu, ConfigureLaunchAtLogin, the first poll and the update check, which use the menu
// or its items.
void AppDelegate::ApplicationDidFinishLaunching() {
  SetAccessoryActivationPolicy();

  tray_icons_[size_t(TrayLook::kNormal)] = QIcon(":/plovex/tray-icon.svg");
  tray_icons_[size_t(TrayLook::kAttention)] = QIcon(":/plovex/tray-icon-attention.svg");
  tray_icons_[size_t(TrayLook::kUnavailable)] = QIcon(":/plovex/tray-icon-unavailable.svg");
  status_item_ = std::make_unique<QSystemTrayIcon>();
  // Until the first poll: the normal look, the product name.
  status_item_->setIcon(tray_icons_[size_t(TrayLook::kNormal)]);
  status_item_->setToolTip(text::kProductName);
  // Records what was just set by hand, because ApplyTray compares with this state and skips an
  // equal one.
  shown_tray_ = TrayState{TrayLook::kNormal, text::kProductName};
  BuildMenu();
  status_item_->setContextMenu(menu_.get());
  // A left click opens the same menu, as a menu bar item does.
  connect(status_item_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) {
              menu_->popup(QCursor::pos());
            }
          });
  status_item_->show();
  // Desktops start their tray and their autostart programs in any order; give the
  // tray a few seconds before saying there is none.
  QTimer::singleShot(std::chrono::seconds(5), this, &AppDelegate::CheckTrayPresence);

  ConfigureLaunchAtLogin();
  // The first poll decides: no answer starts the agent, an answer from an agent that
  // is already running (the user service) is shown instead.
  health_timer_->start();
  // The timer first fires after a whole interval, so the first poll is made directly.
  CheckHealth();
  CheckForUpdatesSilently();
  QTimer::singleShot(kStatusWindowDelay, this, &AppDelegate::OpenStatusWindow);
}

// Stops polling first, so that no later poll finds the agent gone and starts it again. The agent
// is only asked to end; nothing here waits for it.
void AppDelegate::ApplicationShouldTerminate() {
  health_timer_->stop();
  if (AgentRunning()) {
    log::Printf("tray: stopping the agent (pid {})", agent_task_->processId());
    agent_task_->terminate();
  }
}

// Needs menu_ to exist; the menu owns the item, and the returned pointer stays valid as long as
// the menu does.
QAction* AppDelegate::DisabledItem(const QString& title) {
  auto* item = menu_->addAction(title);
  item->setEnabled(false);
  return item;
}

QAction* AppDelegate::ActionItem(const QString& title, void (AppDelegate::*action)()) {
  auto* item = menu_->addAction(title);
  connect(item, &QAction::triggered, this, action);
  return item;
}

void AppDelegate::BuildMenu() {
  menu_ = std::make_unique<QMenu>();
  // The information lines are disabled items (never chosen, skipped by the keyboard)
  // but are read like any text: disabled items are drawn in the normal text colours.
  QPalette palette = menu_->palette();
  for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
  }
  menu_->setPalette(palette);
  DisabledItem(text::kProductName);
  MenuLines lines = CheckingLines();
  status_menu_item_ = DisabledItem(MenuTitle(lines.status));
  pairing_menu_item_ = DisabledItem(MenuTitle(lines.pairing));
  printers_menu_item_ = DisabledItem(MenuTitle(lines.printers));
  queue_menu_item_ = DisabledItem(MenuTitle(lines.queue));
  shown_lines_ = lines;
  LogLines(lines);
  menu_->addSeparator();
  ActionItem(text::kOpenPrintAgent, &AppDelegate::OpenStatusWindow);
  ActionItem(text::kViewLogs, &AppDelegate::ViewLogs);
  ActionItem(text::kExportDiagnostics, &AppDelegate::ExportDiagnostics);
  update_menu_item_ = ActionItem(text::kCheckForUpdates, &AppDelegate::CheckForUpdates);
  menu_->addSeparator();
  if (AfterLogoutAvailable()) {
    print_after_logout_menu_item_ =
        ActionItem(text::kPrintAfterLogout, &AppDelegate::TogglePrintAfterLogout);
    print_after_logout_menu_item_->setCheckable(true);
  }
  launch_at_login_menu_item_ = ActionItem(text::kLaunchAtLogin, &AppDelegate::ToggleLaunchAtLogin);
  launch_at_login_menu_item_->setCheckable(true);
  ActionItem(text::kRestartAgent, &AppDelegate::RestartAgent);
  menu_->addSeparator();
  ActionItem(text::kQuit, &AppDelegate::QuitAgent)->setShortcut(QKeySequence::Quit);
}

// A process that is still starting counts as running, so a second launch is not attempted in that
// phase.
bool AppDelegate::AgentRunning() const {
  return agent_task_ != nullptr && agent_task_->state() != QProcess::NotRunning;
}

// Changes the status line alone by editing a copy of the lines shown; the other three stay as the
// last poll left them. The next poll's SetLines may replace the text again.
void AppDelegate::SetStatusLine(const QString& title) {
  MenuLines lines = shown_lines_;
  lines.status = title.toStdString();
  SetLines(lines);
}

// Updates the four items together and logs the new set once. Repeated polls with the same result
// stop at the comparison.
void AppDelegate::SetLines(const MenuLines& lines) {
  if (lines == shown_lines_) return;
  shown_lines_ = lines;
  status_menu_item_->setText(MenuTitle(lines.status));
  pairing_menu_item_->setText(MenuTitle(lines.pairing));
  printers_menu_item_->setText(MenuTitle(lines.printers));
  queue_menu_item_->setText(MenuTitle(lines.queue));
  LogLines(lines);
}

void AppDelegate::StartAgent() {
  QString path = AgentExecutablePath();
  QFileInfo info(path);
  bool other_answers =
      last_poll_source_ == PollSource::kSameUser || last_poll_source_ == PollSource::kOtherUser;
  switch (DecideStart(AgentRunning(), info.isFile() && info.isExecutable(), other_answers)) {
    case StartStep::kAlreadyRunning:
    case StartStep::kOtherAgentAnswers:
      return;
    case StartStep::kExecutableMissing:
      SetStatusLine(text::kExecutableMissing);
      ApplyTray({TrayLook::kUnavailable,
                 std::string(text::kProductName) + "\n" + text::kExecutableMissing});
      return;
    case StartStep::kLaunch:
      break;
  }
  if (handing_over_) return;  // the user service takes the port
  // The previous handle's process has ended (or never started): safe to destroy.
  if (agent_task_ != nullptr) agent_task_->deleteLater();

  auto* task = new QProcess(this);
  agent_task_ = task;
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
    if (task == agent_task_) SetStatusLine(text::kFailedToStart);
  });
  connect(task, &QProcess::started, this,
          [task] { log::Printf("tray: agent started (pid {})", task->processId()); });
  connect(task, &QProcess::finished, this, [this, task](int code, QProcess::ExitStatus status) {
    log::Printf("tray: agent ended ({} {})",
                status == QProcess::NormalExit ? "exit status" : "signal", code);
    auto it = std::find(retired_tasks_.begin(), retired_tasks_.end(), task);
    if (it != retired_tasks_.end()) {
      retired_tasks_.erase(it);
      task->deleteLater();
    }
  });
  task->start();
}

// Ends the current agent without waiting and schedules a new one. The old process object moves to
// retired_tasks_ while its child winds down, so ApplyPoll can still recognise its answers as our
// own and the finished handler can clean it up.
void AppDelegate::RestartAgent() {
  if (AgentRunning()) {
    agent_task_->terminate();
    retired_tasks_.push_back(agent_task_);
  } else if (agent_task_ != nullptr) {
    agent_task_->deleteLater();
  }
  // From here AgentRunning is false even if the old process lives on, which is what lets
  // StartAgent launch the next one.
  agent_task_ = nullptr;
  SetStatusLine(text::kRestarting);
  QTimer::singleShot(kRestartDelay, this, &AppDelegate::StartAgent);
}

void AppDelegate::QuitAgent() {
  // Stopped before the agent is told to end, so that a poll cannot see it missing and launch a new
  // one during the quit.
  health_timer_->stop();
  if (AgentRunning()) agent_task_->terminate();
  QCoreApplication::quit();  // aboutToQuit runs applicationShouldTerminate
}

QNetworkReply* AppDelegate::RequestHealth() {
  QNetworkRequest request(health_url_);
  request.setTransferTimeout(int(std::chrono::milliseconds(kPollTimeout).count()));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = network_->get(request);
  BoundReply(reply, qint64(kMaxHealthBodyBytes));
  return reply;
}

QNetworkReply* AppDelegate::RequestSupport() {
  QNetworkRequest request(QUrl(agent_base_url_ + "v1/support"));
  request.setTransferTimeout(10'000);  // the agent reads its log files
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = network_->get(request);
  BoundReply(reply, qint64(kMaxSupportBodyBytes));
  return reply;
}

bool AppDelegate::AgentListenerTrusted() {
  bool trusted = TrustAgentListener(health_url_.port());
  if (!trusted && !foreign_listener_logged_) {
    log::Printf("tray: port {} is held by another user's program; not using it",
                health_url_.port());
  }
  foreign_listener_logged_ = !trusted;
  return trusted;
}

// Makes one poll. The gate limits how many requests are in flight when the agent answers slowly.
// Each successful TryBegin is paired with one End in the finished handler, which also runs after a
// time-out or an abort; without that End, polling would eventually stall.
void AppDelegate::CheckHealth() {
  // What answers on a port another account holds is not our agent: a failed poll.
  if (!AgentListenerTrusted()) return ApplyPoll(std::nullopt);
  if (!poll_gate_.TryBegin()) return;  // the polls in flight end by their time-out
  QNetworkReply* reply = RequestHealth();
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    poll_gate_.End();
    std::optional<json::Value> document;
    // An empty document means a failed poll: either no complete answer came or the body did not
    // parse as a health document.
    if (GotAnswer(reply)) document = ParseHealthBody(reply->readAll().toStdString());
    ApplyPoll(document);
  });
}

void AppDelegate::ApplyPoll(const std::optional<json::Value>& document) {
  const int port = health_url_.port(kDefaultAgentPort);
  // An agent of ours still ending after "Restart Agent" answers as our own.
  bool own_alive = AgentRunning();
  for (QProcess* task : retired_tasks_)
    own_alive = own_alive || task->state() != QProcess::NotRunning;
  PollSource source =
      ClassifyPoll(document.has_value(), own_alive, [&] { return agent_on_port_is_ours_(port); });
  if (source != last_poll_source_ && source == PollSource::kSameUser) {
    log::Printf(
        "tray: an agent this application did not start answers on port {}; "
        "showing its state",
        port);
  } else if (source != last_poll_source_ && source == PollSource::kOtherUser) {
    log::Printf("tray: port {} is held by an agent of another user; not showing it", port);
  }
  last_poll_source_ = source;
  if (handing_over_ && source == PollSource::kSameUser) EndHandOver();
  if (document && source != PollSource::kOtherUser) OfferPrintAfterLogout(*document);
  PollOutcome outcome;
  if (source == PollSource::kOtherUser) {
    // Nothing of it is shown, and no agent of ours could bind the port meanwhile.
    outcome = monitor_.Apply(std::nullopt, /*agent_running=*/true);
    outcome.lines.status = text::kPortHeldByOther;
  } else {
    outcome = monitor_.Apply(document, AgentRunning());
  }
  SetLines(outcome.lines);
  ApplyTray(outcome.tray);
  if (outcome.notification) {
    std::function<void()> on_click;
    switch (outcome.notification->kind) {
      case Notification::Kind::kJobFailed:
        on_click = [this] { OpenStatusWindowAt("jobs"); };
        break;
      case Notification::Kind::kPrinterAttention:
        on_click = [this] { OpenStatusWindowAt("printers"); };
        break;
      case Notification::Kind::kUnavailable:
      case Notification::Kind::kRunningAgain:
        on_click = [this] { OpenStatusWindow(); };
        break;
    }
    DeliverNotification(Q(outcome.notification->title), Q(outcome.notification->message),
                        std::move(on_click));
  }
  if (outcome.start_agent) StartAgent();
}

// Changes the icon and tooltip when the look or the text differs from what is shown, and logs the
// change.
void AppDelegate::ApplyTray(const TrayState& state) {
  if (state == shown_tray_) return;
  shown_tray_ = state;
  // The look is the array index, so tray_icons_ needs an entry for every TrayLook value; they are
  // loaded at launch.
  status_item_->setIcon(tray_icons_[size_t(state.look)]);
  status_item_->setToolTip(Q(state.tooltip));
  std::string words = state.tooltip;
  // Keeps the log entry on one line: a tooltip of two lines "A" and "B" is logged as "A|B".
  std::replace(words.begin(), words.end(), '\n', '|');
  log::Printf("tray: icon: {}: {}", LookName(state.look), words);
}

void AppDelegate::DeliverNotification(const QString& title, const QString& message,
                                      std::function<void()> on_click) {
  log::Printf("tray: notification: {}: {}", title.toStdString(), message.toStdString());
  PostNotification(status_item_.get(), title, message, std::move(on_click));
}

// Blocks the caller until the box is closed, but in a nested event loop: timers fire and polls go
// on meanwhile, so state read before the call may have changed after it.
void AppDelegate::ShowAlert(const QString& title, const QString& message) {
  log::Printf("tray: alert: {}: {}", title.toStdString(), message.toStdString());
  QMessageBox box;
  box.setWindowTitle(text::kProductName);
  box.setText(title);
  box.setInformativeText(message);
  box.setStandardButtons(QMessageBox::Ok);
  // An alert's text can be copied (a command to run, a path, an error).
  for (QLabel* label : box.findChildren<QLabel*>()) {
    label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);
  }
  box.exec();
}

void AppDelegate::CheckTrayPresence() {
  // Without a tray the icon and its menu cannot be reached, so the message gives the address of
  // the agent's page instead.
  if (QSystemTrayIcon::isSystemTrayAvailable()) return;
  DeliverNotification(text::kProductName,
                      Q(fmt::format(text::kNoTrayMessage, agent_base_url_.toStdString())));
}

void AppDelegate::OpenStatusWindow() { OpenStatusWindowAt(QString()); }

// Shows the agent's page in a separate window program, at most one at a time. A running program is
// told to change its page; otherwise a new one is started with the page as its argument. An empty
// view means the page without a fragment.
void AppDelegate::OpenStatusWindowAt(const QString& view) {
  if (!AgentListenerTrusted()) return;
  QUrl url(agent_base_url_);
  if (!view.isEmpty()) url.setFragment(view);
  // Full encoding leaves no spaces or line breaks in the address, which the one-line "show"
  // command below depends on.
  const QString page = url.toString(QUrl::FullyEncoded);
  if (window_task_ != nullptr && window_task_->state() == QProcess::Running) {
    log::Printf("tray: status window showing {}", page.toStdString());
    // The program takes commands on its standard input, one per line, which is why that channel is
    // not redirected to the null device below.
    window_task_->write(("show " + page + "\n").toUtf8());
    return;
  }
  // Text for a program that is still starting is not queued; the page it was started with is the
  // one it opens.
  if (window_task_ != nullptr && window_task_->state() == QProcess::Starting) return;
  // A previous window program has ended (or never started): safe to destroy.
  if (window_task_ != nullptr) window_task_->deleteLater();
  auto* task = new QProcess(this);
  window_task_ = task;
  task->setProgram(WindowExecutablePath());
  task->setArguments({page});
  task->setStandardOutputFile(QProcess::nullDevice());
  task->setProcessChannelMode(QProcess::ForwardedErrorChannel);  // its log lines join ours
  connect(task, &QProcess::errorOccurred, this, [this, task](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    log::Printf("tray: the status window failed to start: {}", task->errorString().toStdString());
    // Cleared only if it still points to this process, so a late signal from an old program cannot
    // drop the handle of a newer one.
    if (task == window_task_) window_task_ = nullptr;
    task->deleteLater();
  });
  // Does not run after a failed start, which ends in the handler above, so each process is
  // released by one of the two.
  connect(task, &QProcess::finished, this, [this, task](int code, QProcess::ExitStatus) {
    log::Printf("tray: status window ended ({})", code);
    if (task == window_task_) window_task_ = nullptr;
    task->deleteLater();
  });
  log::Printf("tray: status window starting for {}", page.toStdString());
  task->start();
}

void AppDelegate::CheckForUpdates() { updater_->CheckForUpdates(/*user_initiated=*/true); }

// Installs the downloaded packages, one installation at a time. The flag is set here and cleared
// in the completion callback, which also gives the menu item its text back.
void AppDelegate::InstallDownloadedUpdate(const QString& version, const QStringList& files) {
  if (installing_update_) {
    ShowAlert(text::kSoftwareUpdate, text::kAlreadyInstalling);
    return;
  }
  QStringList paths;
  for (const QString& file : files) paths << QFileInfo(file).absoluteFilePath();
  // Checked before the flag is set; returning after that point would block later installations.
  if (paths.isEmpty()) return;
  installing_update_ = true;
  // Kept so that an attempt that did not install can restore the text the updater had put there.
  // After a success the plain "check for updates" text is used instead.
  const QString title = update_menu_item_->text();
  const QString folder = QFileInfo(paths.front()).absolutePath();
  update_menu_item_->setText(text::kInstallingUpdate);
  log::Printf("tray: update: installing {}", paths.join(' ').toStdString());
  InstallUpdate(paths, [this, version, title, folder](const InstallOutcome& outcome) {
    installing_update_ = false;
    QString message;
    switch (outcome.kind) {
      case InstallOutcome::kInstalled:
        log::Printf("tray: update: {} installed", version.toStdString());
        update_menu_item_->setText(text::kCheckForUpdates);
        DeliverNotification(text::kSoftwareUpdate,
                            Q(fmt::format(text::kUpdateInstalled, version.toStdString())));
        return;
      case InstallOutcome::kOpened:
        update_menu_item_->setText(title);
        return;
      case InstallOutcome::kNotAuthorised:
        message = Q(fmt::format(text::kInstallNotAuthorised, outcome.manual_command.toStdString()));
        break;
      case InstallOutcome::kFailed:
        // Without a command to offer, the alert says that the installer did not open; otherwise it
        // gives the error detail and the command to run by hand.
        message = outcome.manual_command.isEmpty()
                      ? QString(text::kInstallerNotOpened)
                      : Q(fmt::format(text::kInstallFailed, outcome.detail.toStdString(),
                                      outcome.manual_command.toStdString()));
        break;
    }
    update_menu_item_->setText(title);
    // The packages stay in Downloads for the command in the alert.
    OpenFolder(folder, [](bool) {});
    // Comes last because it blocks until closed; by then the menu text is restored and the folder
    // has been asked to open.
    ShowAlert(text::kSoftwareUpdate, message);
  });
}

void AppDelegate::CheckForUpdatesSilently() { updater_->CheckForUpdates(/*user_initiated=*/false); }

void AppDelegate::ConfigureLaunchAtLogin() {
  settings_ = std::make_unique<QtBoolSettings>();
  login_item_ = NewLoginItem();
  launch_at_login_menu_item_->setChecked(menubar::ConfigureLaunchAtLogin(*login_item_, *settings_));
  after_logout_offered_ = settings_->Get(kAfterLogoutOfferedKey);
  ShowPrintAfterLogout();
}

void AppDelegate::ShowPrintAfterLogout() {
  if (print_after_logout_menu_item_ != nullptr) {
    print_after_logout_menu_item_->setChecked(ReadAfterLogoutState().Ready());
  }
}

void AppDelegate::OfferPrintAfterLogout(const json::Value& health) {
  if (print_after_logout_menu_item_ == nullptr || after_logout_offered_ ||
      !PrintsForOthers(health)) {
    return;
  }
  if (!ShouldOfferAfterLogout(health, ReadAfterLogoutState(), after_logout_offered_)) return;
  after_logout_offered_ = true;
  settings_->Set(kAfterLogoutOfferedKey, true);
  DeliverNotification(text::kAfterLogoutOfferTitle, text::kAfterLogoutOfferMessage,
                      [this] { TogglePrintAfterLogout(); });
}

void AppDelegate::TogglePrintAfterLogout() {
  const AfterLogout state = ReadAfterLogoutState();
  ShowPrintAfterLogout();  // a checkable item flips itself when chosen
  QMessageBox box;
  box.setWindowTitle(text::kProductName);
  QPushButton* go = nullptr;
  if (state.Ready()) {
    box.setText(text::kAfterLogoutStopQuestion);
    box.setInformativeText(text::kAfterLogoutStopExplanation);
    go = box.addButton(text::kStopPrinting, QMessageBox::AcceptRole);
  } else {
    box.setText(text::kAfterLogoutQuestion);
    box.setInformativeText(text::kAfterLogoutExplanation);
    go = box.addButton(text::kKeepPrinting, QMessageBox::AcceptRole);
  }
  box.addButton(text::kCancel, QMessageBox::RejectRole);
  box.setDefaultButton(go);
  log::Printf("tray: print after logout: asked: {}", box.text().toStdString());
  box.exec();
  if (box.clickedButton() != go) {
    log::Line("tray: print after logout: cancelled");
    return;
  }
  if (state.Ready()) {
    SetAgentService(false, [this](const CommandOutcome& outcome) {
      ShowPrintAfterLogout();
      if (outcome.kind != CommandOutcome::kDone) {
        ShowAlert(text::kPrintAfterLogout,
                  Q(fmt::format(text::kAfterLogoutStopFailed, outcome.detail.toStdString())));
        return;
      }
      // The next poll finds no agent and starts this application's own.
      log::Line("tray: print after logout: off; the user service is stopped");
    });
    return;
  }
  auto failed = [this](const CommandOutcome& outcome) {
    const std::string manual = ManualAfterLogoutText().toStdString();
    ShowAlert(text::kPrintAfterLogout,
              Q(outcome.kind == CommandOutcome::kNotAuthorised
                    ? fmt::format(text::kAfterLogoutNotAuthorised, manual)
                    : fmt::format(text::kAfterLogoutFailed, outcome.detail.toStdString(), manual)));
  };
  auto hand_over = [this, service_enabled = state.service_enabled] {
    if (service_enabled) {
      // The service runs the agent already (or will at the next start).
      ShowPrintAfterLogout();
      DeliverNotification(text::kAfterLogoutOnTitle, text::kAfterLogoutOnMessage);
      return;
    }
    HandAgentToService();
  };
  if (state.lingering) return hand_over();
  EnableLingering([this, failed, hand_over](const CommandOutcome& outcome) {
    if (outcome.kind != CommandOutcome::kDone) {
      ShowPrintAfterLogout();
      return failed(outcome);
    }
    log::Line("tray: print after logout: this account's services now run after logout");
    hand_over();
  });
}

void AppDelegate::HandAgentToService() {
  handing_over_ = true;
  auto start_service = [this] {
    SetAgentService(true, [this](const CommandOutcome& outcome) {
      ShowPrintAfterLogout();
      if (outcome.kind != CommandOutcome::kDone) {
        EndHandOver();
        StartAgent();  // this application's own agent again
        const std::string manual = ManualAfterLogoutText().toStdString();
        ShowAlert(text::kPrintAfterLogout,
                  Q(fmt::format(text::kAfterLogoutFailed, outcome.detail.toStdString(), manual)));
        return;
      }
      log::Line("tray: print after logout: the agent runs as the user service");
      DeliverNotification(text::kAfterLogoutOnTitle, text::kAfterLogoutOnMessage);
      // Until the service's agent answers; should it not, this application's own
      // agent starts again after the grace.
      QTimer::singleShot(kHandOverGrace, this, [this] { EndHandOver(); });
      CheckHealth();
    });
  };
  if (!AgentRunning()) return start_service();
  QProcess* task = agent_task_;
  log::Printf("tray: print after logout: stopping the agent (pid {}) for the user service",
              task->processId());
  retired_tasks_.push_back(task);
  agent_task_ = nullptr;
  connect(task, &QProcess::finished, this, start_service);
  task->terminate();
}

void AppDelegate::EndHandOver() { handing_over_ = false; }

void AppDelegate::ToggleLaunchAtLogin() {
  auto checked = menubar::ToggleLaunchAtLogin(*login_item_);
  if (!checked.ok()) {
    // A checkable item flips itself when chosen; put the mark back.
    launch_at_login_menu_item_->setChecked(login_item_->Enabled());
    ShowAlert(kLaunchAtLoginAlertTitle, Q(checked.status().message()));
    return;
  }
  // The mark follows the state the call returned, not the flip Qt made when the item was chosen.
  launch_at_login_menu_item_->setChecked(*checked);
  log::Printf("tray: launch at login {}", *checked ? "on" : "off");
}

// Opens the agent's data folder in a file manager and falls back to a window of our own when that
// does not work.
void AppDelegate::ViewLogs() {
  auto folder = AgentDataFolder();
  if (!folder.ok()) {
    log::Printf("tray: view logs: {}", folder.status().message());
    return;
  }
  // The folder may not exist before the agent has first run. A failure is logged and the opening
  // is still tried, since its callback handles that case too.
  Status made = MakeDirs(*folder);
  if (!made.ok()) log::Printf("tray: view logs: {}", made.message());
  log::Printf("tray: view logs: opening {}", *folder);
  const QString path = Q(*folder);
  OpenFolder(path, [this, path](bool opened) {
    if (opened) return;
    log::Line("tray: view logs: no file manager opened the folder; showing the log");
    ShowLogWindow(path);
  });
}

// Fetches the agent's log over HTTP and shows it in a plain text window. If the request fails or
// the answer has no "log" array, the window opens all the same with a text that names the folder.
void AppDelegate::ShowLogWindow(const QString& folder) {
  QNetworkReply* reply = RequestSupport();
  connect(reply, &QNetworkReply::finished, this, [this, reply, folder] {
    reply->deleteLater();
    QString content;
    int lines = 0;
    std::optional<json::Value> support;
    // Stricter than a poll: an error status such as 404 also counts as an answer for GotAnswer,
    // but its body is not the log.
    if (GotAnswer(reply) && reply->error() == QNetworkReply::NoError) {
      // With exceptions turned off, invalid JSON gives a discarded value, which is not an object
      // and so fails the next check.
      json::Value v = json::Value::parse(reply->readAll().toStdString(), nullptr, false);
      if (v.is_object() && v.contains("log") && v["log"].is_array()) support = std::move(v);
    }
    if (support) {
      for (const json::Value& line : (*support)["log"]) {
        // Entries of another type are skipped and not counted, so the number logged below matches
        // the lines shown.
        if (!line.is_string()) continue;
        content += Q(line.get<std::string>()) + "\n";
        ++lines;
      }
    } else {
      content = Q(fmt::format(text::kLogsUnavailable, folder.toStdString()));
    }
    // Built on first use and kept after closing; later calls replace its text.
    if (!log_window_) {
      log_window_ = std::make_unique<QWidget>();
      log_window_->setWindowTitle(text::kLogWindowTitle);
      log_window_->resize(760, 480);
      auto* layout = new QVBoxLayout(log_window_.get());
      layout->setContentsMargins(0, 0, 0, 0);
      auto* view = new QPlainTextEdit(log_window_.get());
      view->setObjectName("log");
      view->setReadOnly(true);
      view->setLineWrapMode(QPlainTextEdit::NoWrap);
      view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
      layout->addWidget(view);
    }
    auto* view = log_window_->findChild<QPlainTextEdit*>("log");
    view->setPlainText(content);
    // Scrolls to the end of the text, where the last entries of the array are.
    view->moveCursor(QTextCursor::End);
    log_window_->show();
    log_window_->raise();
    log_window_->activateWindow();
    log::Printf("tray: log window shown ({} lines)", lines);
  });
}

// Saves a diagnostics file in three steps, each started by the end of the one before: the health
// document, the support data, then the file dialog. Without a health answer there is nothing to
// build on and the export ends with an alert; missing support data only leaves the file shorter.
void AppDelegate::ExportDiagnostics() {
  QNetworkReply* reply = RequestHealth();
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (!GotAnswer(reply)) {
      ShowAlert(text::kExportTitle, text::kExportUnavailable);
      return;
    }
    // Held by a shared pointer because this handler returns before the support reply arrives, and
    // the inner handler still has to add to the document.
    auto diagnostics = std::make_shared<json::Value>(
        BuildDiagnostics(reply->readAll().toStdString(), std::chrono::system_clock::now(),
                         {OsVersionText().toStdString(), ApplicationPath().toStdString()}));
    // The log tail and the recent failed jobs; the export goes on without them when
    // the agent cannot give them (an older agent, a time-out).
    QNetworkReply* support = RequestSupport();
    connect(support, &QNetworkReply::finished, this, [support, diagnostics] {
      support->deleteLater();
      std::string body;
      if (GotAnswer(support) && support->error() == QNetworkReply::NoError) {
        body = support->readAll().toStdString();
      } else {
        log::Printf("tray: diagnostics without the agent's log: {}",
                    support->errorString().toStdString());
      }
      // Also called with an empty body when the support request failed, so the remaining steps are
      // the same in both cases.
      AddSupport(*diagnostics, body);
      std::string data = EncodeDiagnostics(*diagnostics);
      QString path = QFileDialog::getSaveFileName(nullptr, text::kExportTitle,
                                                  QDir::home().filePath(kDiagnosticsFileName));
      // An empty path means the dialog was cancelled, which is neither logged nor reported.
      if (path.isEmpty()) return;
      Status written = WriteFileAtomic(path.toStdString(), data);
      if (written.ok()) {
        log::Printf("tray: diagnostics saved to {}", path.toStdString());
      } else {
        log::Printf("tray: diagnostics not saved: {}", written.message());
      }
    });
  });
}

}  // namespace plovex::menubar
