/*
 * A signal handler may call very little, so it just writes to a pipe, and a notifier on the read
 * end runs the callback from the event loop.
 */
#include "menubar/app/termination_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "common/file_util.h"

namespace plovex::menubar {
namespace {

int g_write_fd = -1;

void OnSignal(int) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(g_write_fd, &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

Status WatchTerminationSignals(std::function<void()> on_signal) {
  int fds[2];
  if (pipe(fds) != 0) return Status::Error("pipe: " + ErrnoText(errno));
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A full pipe must not block the handler, and the draining loop below needs read to fail once
    // the pipe is empty.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_write_fd = fds[1];
  // Lives for the rest of the process, like the handlers.
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [fd = fds[0], on_signal] {
    char buf[64];
    // Emptying the pipe merges signals that arrived together into one call.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    on_signal();
  });
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  return Status::OK();
}

}  // namespace plovex::menubar
