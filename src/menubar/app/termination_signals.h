#pragma once
// Turns SIGTERM, SIGINT and SIGHUP (log-out, shutdown, kill, Ctrl-C) into a call of
// `on_signal` on the main thread, through a self-pipe watched by the event loop, so
// that a signal ends the application the same way its Quit item does.
//
// Call once, after the QApplication exists. Errors (pipe creation) are returned; the
// signals then keep their default action.
//
// Thread safety: main thread; the signal handler only writes one byte.

#include <functional>

#include "common/status.h"

namespace plovex::menubar {

Status WatchTerminationSignals(std::function<void()> on_signal);

}  // namespace plovex::menubar
