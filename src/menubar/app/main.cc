// plovex-print-agent: the tray application that runs and watches the print agent.
#include <cstdlib>
#include <iostream>

#include <QApplication>
#include <QStandardPaths>

#include "common/log.h"
#include "menubar/app/app_delegate.h"
#include "menubar/app/termination_signals.h"
#include "menubar/command_line.h"
#include "menubar/instance_lock.h"
#include "menubar/texts.h"

int main(int argc, char** argv) {
  using namespace plovex;
  // Help, version and refusals first: nothing opened, started or written for them.
  const menubar::Command command = menubar::ParseCommandLine(
      menubar::kTrayProgram, std::vector<std::string>(argv + 1, argv + argc));
  if (auto code = menubar::Answer(menubar::kTrayProgram, command, std::cout, std::cerr)) {
    return *code;
  }
  // One copy per user: a second one leaves before touching the display.
  std::optional<menubar::InstanceLock> instance;
  auto lock = menubar::InstanceLock::Acquire(
      QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString());
  if (lock.ok()) {
    instance.emplace(std::move(*lock));
  } else if (lock.status().Is(Code::kAlreadyExists)) {
    log::Line("tray: another instance is running");
    return 0;
  } else {
    log::Printf("tray: single-instance check skipped: {}", lock.status().message());
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(menubar::text::kProductName);
  QApplication::setQuitOnLastWindowClosed(false);

  menubar::AppDelegate delegate(
      QString::fromStdString(menubar::AgentBaseUrl(std::getenv("PLOVEX_AGENT_LISTEN"))));
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                   &menubar::AppDelegate::ApplicationShouldTerminate);
  Status watched = menubar::WatchTerminationSignals([] { QCoreApplication::quit(); });
  if (!watched.ok()) log::Printf("tray: {}", watched.message());
  delegate.ApplicationDidFinishLaunching();
  return app.exec() == 0 ? 0 : 1;
}
