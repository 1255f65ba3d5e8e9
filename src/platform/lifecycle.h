#pragma once
// The "service" subcommand and the managed run of the agent.
//
// Run(arguments, out) carries out "plovex-print-agent-service service <command>", where
// `arguments` are the process arguments after "service". Only the first one counts
// (case-sensitive); further words are ignored here (the command line, command_line.h,
// refuses them before).
//   no arguments        -> kServiceUsage
//   install, uninstall, start, stop
//                       -> that action; failure "Failed to <action> Plovex Print Agent: <cause>"
//   restart             -> stop (its error ignored), then start; the start's result
//   status              -> writes "1\n" (running) or "2\n" (stopped) to `out`; the back
//                          end's error unchanged, e.g. "the service is not installed"
//   anything else       -> "unknown service command %q"
// A failure to create the back end (home directory, executable path) is returned
// unchanged. Run never starts the server and never touches the data directory or log.
// RunWith is Run with a given back end (tests).
//
// RunManaged(start, stop) runs the agent under the service manager: it catches
// SIGINT and SIGTERM (whichever thread they are delivered to), runs `start` on a
// background thread without looking at its result, waits for one of the signals,
// then runs `stop` on the calling thread, waits for `start` to return and returns
// `stop`'s result. `start` must therefore return once `stop` has run (the server's
// Serve does; the listener is bound before, so a port in use never gets here).
// What a further signal during `stop` does is `second`: under the service manager it
// is swallowed (the manager waits for the clean stop, and kills after its own time-out);
// in the foreground it ends the process at once, as a second Ctrl+C is expected to.
// The previous signal handlers are restored before returning. One RunManaged at a time
// per process.
//
// HoldTerminationSignals() blocks SIGINT and SIGTERM in the calling thread and so in
// every thread it starts afterwards: a signal that arrives before RunManaged has its
// handler (while the agent builds its server and binds its port) stays pending and
// is then taken by RunManaged, which unblocks them in its own thread, instead of
// ending the process at once without a clean stop. Call it before any thread is
// started. Child processes are unaffected (RunProcess starts them with no signal
// blocked).
//
// Thread safety: Run is reentrant apart from writing to `out`; RunManaged owns the
// process's SIGINT/SIGTERM handling while it runs.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/service_manager.h"

namespace plovex::platform {

inline constexpr char kServiceUsage[] =
    "usage: plovex-print-agent-service service <install|uninstall|start|stop|restart|status>";

Status Run(const std::vector<std::string>& arguments, std::ostream& out);
Status RunWith(ServiceManager& manager, const std::vector<std::string>& arguments,
               std::ostream& out);

using ServiceOperation = std::function<Status()>;
enum class SecondSignal { kSwallowed, kEndsAtOnce };
Status RunManaged(ServiceOperation start, ServiceOperation stop,
                  SecondSignal second = SecondSignal::kSwallowed);
void HoldTerminationSignals();

}  // namespace plovex::platform
