// plovex-print-agent-window: the status window of the tray application, a program of
// its own so that the tray never loads the web engine.
//
// Usage: plovex-print-agent-window [Qt options] URL (see menubar/command_line.h). Shows the agent's
// page at URL (http or https only) in a 440x620 window and ends when the window is closed. Standard
// input is the tray's line to it: "show URL" loads that page and brings the window to the front;
// the end of input (the tray has gone) ends the program. Log lines ("window: ...")
// go to standard error, which the tray shares with it.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QSocketNotifier>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWidget>

#include "common/log.h"
#include "common/strings.h"
#include "menubar/command_line.h"
#include "menubar/texts.h"

namespace {

using namespace plovex;

// Closing the window ends the program (a tool window does not count as the last
// window for Qt's own rule).
class StatusPanel : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    QCoreApplication::quit();
  }
};

bool PageUrl(const QUrl& url) {
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https");
}

void Show(QWidget* panel, QWebEngineView* view, const QUrl& url) {
  log::Printf("window: loading {}", url.toString().toStdString());
  view->load(url);
  if (!panel->isVisible()) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
      QRect frame = panel->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      panel->move(frame.topLeft());
    }
  }
  panel->show();
  panel->raise();
  panel->activateWindow();
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is answered before a display is opened.
  menubar::Command command = menubar::ParseCommandLine(
      menubar::kWindowProgram, std::vector<std::string>(argv + 1, argv + argc));
  QUrl url;
  if (command.kind == menubar::CommandKind::kRun) {
    url = QUrl(QString::fromLocal8Bit(command.operand.c_str()));
    if (!PageUrl(url)) {
      command.kind = menubar::CommandKind::kUsageError;
      command.error = "not an http or https URL: " + Quote(command.operand);
    }
  }
  if (auto code = menubar::Answer(menubar::kWindowProgram, command, std::cout, std::cerr)) {
    return *code;
  }

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QLoggingCategory::setFilterRules("qt.webenginecontext.info=false");
  QApplication app(argc, argv);
  QApplication::setApplicationName(menubar::text::kProductName);

  StatusPanel panel(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                                 Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  panel.setWindowTitle(menubar::text::kProductName);
  panel.resize(440, 620);
  auto* layout = new QVBoxLayout(&panel);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(&panel);
  layout->addWidget(view);
  QObject::connect(view, &QWebEngineView::loadFinished, &panel, [view](bool ok) {
    log::Printf("window: status page {}: {}", ok ? "loaded" : "failed to load",
                view->url().toString().toStdString());
  });

  // The tray's requests, one line each.
  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &panel, [&] {
    char buffer[4096];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("show ", 0) != 0) continue;
      QUrl next(QString::fromStdString(line.substr(5)));
      if (PageUrl(next)) Show(&panel, view, next);
    }
    if (pending.size() > 65536) pending.clear();
  });

  Show(&panel, view, url);
  log::Printf("window: started (pid {})", ::getpid());
  int status = app.exec();
  log::Line("window: closed");
  return status == 0 ? 0 : 1;
}
