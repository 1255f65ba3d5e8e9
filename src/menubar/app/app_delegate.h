#pragma once
// AppDelegate: the tray application's one application record. It owns the tray icon
// and its menu, the agent process, the health timer, the status window's process and
// the network access, and carries out the menu's actions.
//
// The status window is a separate program (plovex-print-agent-window, see
// window_main.cc) started when the window is opened and ending when it is closed, so
// the tray never loads the web engine. While it runs, a further "open" is a line on its
// standard input. The agent and the window share nothing with the tray but HTTP: the
// log tail and failed jobs for diagnostics come from the agent's "/v1/support".
//
// The decisions live in the platform-free core (HealthMonitor for the poll results and
// notifications, supervision.h for starting the agent, diagnostics.h for the export);
// this class turns them into Qt calls.
//
// Agent processes: a QProcess that is destroyed while its child runs kills the child
// with SIGKILL and blocks until it is gone. So a process object is never destroyed
// while its child runs: "Restart Agent" sends SIGTERM and keeps the old object in
// `retiredTasks` until it reports its end; at exit, children still running (already
// sent SIGTERM) are left to end on their own and their objects are not destroyed.
//
// Thread safety: every member is used on the main thread only; network replies and
// process signals arrive there through the event loop.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/json.h"
#include "menubar/health_monitor.h"
#include "menubar/login_item.h"
#include "menubar/menu_lines.h"
#include "menubar/supervision.h"
#include "menubar/tray_state.h"

class QAction;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;
class QProcess;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace plovex::menubar {

class Updater;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // `agent_base_url`: where the agent answers, "http://127.0.0.1:9419/" by default.
  explicit AppDelegate(QString agent_base_url, QObject* parent = nullptr);
  ~AppDelegate() override;

  // The start-up sequence: icon, menu, agent, timer, first poll, status window.
  void ApplicationDidFinishLaunching();
  // Every way the application ends passes here: the agent, when running, is sent its
  // terminate request; nothing waits for it.
  void ApplicationShouldTerminate();

  // Menu actions and the operations behind them.
  void StartAgent();
  void RestartAgent();
  void QuitAgent();
  void CheckHealth();
  void OpenStatusWindow();
  // The status window on one of the page's views ("jobs", "printers"; empty: the
  // page's first view).
  void OpenStatusWindowAt(const QString& view);
  void ViewLogs();
  void ExportDiagnostics();
  void ConfigureLaunchAtLogin();
  void ToggleLaunchAtLogin();
  // "Print After Logout" (after_logout.h): asks, then lets the user's services linger
  // (pkexec loginctl) and hands the agent to the user service; chosen again, stops and
  // disables that service.
  void TogglePrintAfterLogout();
  // The update item's action (user-initiated) and the silent start-up check.
  void CheckForUpdates();
  void CheckForUpdatesSilently();
  // The updater's hand-over: installs the verified packages of `version` (platform.h
  // InstallUpdate), then says how it went: a notification when installed, else an alert
  // with what to do by hand and the Downloads folder opened.
  void InstallDownloadedUpdate(const QString& version, const QStringList& files);

  void ShowAlert(const QString& title, const QString& message);
  void DeliverNotification(const QString& title, const QString& message,
                           std::function<void()> on_click = {});

 private:
  QAction* DisabledItem(const QString& title);
  QAction* ActionItem(const QString& title, void (AppDelegate::*action)());
  void BuildMenu();
  bool AgentRunning() const;
  void SetStatusLine(const QString& title);
  void SetLines(const MenuLines& lines);
  void ApplyPoll(const std::optional<json::Value>& document);
  void ApplyTray(const TrayState& state);
  // GET on the health document with the poll's time-out and size bound.
  QNetworkReply* RequestHealth();
  // GET on the agent's support answer (log tail, failed jobs), bounded likewise.
  QNetworkReply* RequestSupport();
  // The log tail from the agent in a plain window (View Logs without a file manager).
  void ShowLogWindow(const QString& folder);
  void CheckTrayPresence();
  // False when another user account owns the socket on the agent's port
  // (TrustAgentListener); logged once per such spell.
  bool AgentListenerTrusted();
  // The check mark of "Print After Logout" from the system's state.
  void ShowPrintAfterLogout();
  void OfferPrintAfterLogout(const json::Value& health);
  // Stops the application's own agent, then enables and starts the user service.
  void HandAgentToService();
  void EndHandOver();

  const QString agent_base_url_;
  const QUrl health_url_;

  std::unique_ptr<QSystemTrayIcon> status_item_;
  std::unique_ptr<QMenu> menu_;
  std::array<QIcon, 3> tray_icons_;  // by TrayLook
  TrayState shown_tray_;
  std::unique_ptr<QWidget> log_window_;
  QProcess* window_task_ = nullptr;  // the status window's program, child of this object
  bool installing_update_ = false;   // an InstallUpdate has not reported yet
  bool foreign_listener_logged_ = false;
  QAction* status_menu_item_ = nullptr;  // the actions are owned by menu_
  QAction* pairing_menu_item_ = nullptr;
  QAction* printers_menu_item_ = nullptr;
  QAction* queue_menu_item_ = nullptr;
  QAction* update_menu_item_ = nullptr;
  QAction* launch_at_login_menu_item_ = nullptr;
  QAction* print_after_logout_menu_item_ = nullptr;  // null where not available
  bool after_logout_offered_ = false;                // kAfterLogoutOfferedKey
  // While the agent moves to the user service no agent of ours is started: from the
  // stop of ours until the service's agent answers (or kHandOverGrace has passed).
  bool handing_over_ = false;
  QProcess* agent_task_ = nullptr;        // child of this object, may be null
  std::vector<QProcess*> retired_tasks_;  // sent SIGTERM, not yet ended
  QTimer* health_timer_ = nullptr;
  QNetworkAccessManager* network_ = nullptr;

  Updater* updater_ = nullptr;  // child of this object
  std::unique_ptr<LoginItem> login_item_;
  std::unique_ptr<BoolSettings> settings_;
  HealthMonitor monitor_;  // wasHealthy, failedJobCount, runningVersion
  PollGate poll_gate_;
  MenuLines shown_lines_;
  // Whose agent answered the last poll; an answer from an agent this application did
  // not start keeps it from starting a second one.
  PollSource last_poll_source_ = PollSource::kNone;
  AgentOwnerCheck agent_on_port_is_ours_ = AgentOnPortIsOurs;
};

}  // namespace plovex::menubar
