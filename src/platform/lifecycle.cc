/*
 * Carries out service commands on a ServiceManager, and runs the agent between a start and a stop
 * operation. For the run, a signal becomes a byte in a process-wide pipe: the handler writes it,
 * and the thread waiting in WaitForSignal reads it and goes on to stop. The pipe has to be open
 * and drained before the handlers are installed, an order RunManaged keeps.
 */
#include "platform/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/strings.h"

namespace plovex::platform {

namespace {

// Success passes through unchanged, so Control can hand over any result. The cause's code is kept,
// so callers can still recognise kNotFound behind the new text.
Status ControlFailure(const std::string& action, const Status& cause) {
  if (cause.ok()) return cause;
  return Status::Error("Failed to " + action + " " + kServiceDisplayName + ": " + cause.message(),
                       cause.code());
}

// Any name other than the first three ends in Stop(), so callers must have checked the action
// before.
Status Control(ServiceManager& manager, const std::string& action) {
  Status s;
  if (action == "install") {
    s = manager.Install();
  } else if (action == "uninstall") {
    s = manager.Uninstall();
  } else if (action == "start") {
    s = manager.Start();
  } else {
    s = manager.Stop();
  }
  return ControlFailure(action, s);
}

// The self-pipe that carries signals from the handler to RunManaged. Created once and
// never closed, so a handler running late can never write into a reused descriptor.
int signal_pipe[2] = {-1, -1};
std::atomic<int> signal_write_fd{-1};

// Runs in signal context: it keeps to an atomic load and write(), and restores errno for the code
// it interrupted.
void OnTerminationSignal(int sig) {
  int saved = errno;
  int fd = signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = write(fd, &byte, 1);  // pipe full: a wake-up is pending anyway
    (void)ignored;
  }
  errno = saved;
}

Status OpenSignalPipe() {
  // The error is kept along with the flag: after one failed pipe() later calls return that same
  // error without another try.
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    if (pipe(signal_pipe) != 0) {
      error = errno;
      return;
    }
    for (int fd : signal_pipe) {
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      // The read end must not block or DrainSignalPipe would hang on an empty pipe; the write end
      // must not block or a full pipe would stall the handler.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // Published last, so the handler cannot pick up a descriptor that still blocks.
    signal_write_fd.store(signal_pipe[1]);
  });
  if (error != 0) return Status::Error(std::string("signal pipe: ") + std::strerror(error));
  return Status::OK();
}

void DrainSignalPipe() {
  unsigned char buf[64];
  while (read(signal_pipe[0], buf, sizeof buf) > 0) {
  }
}

void WaitForSignal() {
  for (;;) {
    pollfd p{signal_pipe[0], POLLIN, 0};
    int n = poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    unsigned char byte;
    if (read(signal_pipe[0], &byte, 1) == 1) return;
  }
}

}  // namespace

Status RunWith(ServiceManager& manager, const std::vector<std::string>& arguments,
               std::ostream& out) {
  if (arguments.empty()) return Status::Error(kServiceUsage, Code::kInvalidArgument);
  const std::string& command = arguments[0];
  if (command == "status") {
    Result<ServiceState> state = manager.State();
    if (!state.ok()) return state.status();
    // The enumerator's number is the output itself, so renumbering ServiceState changes what
    // "status" prints.
    out << static_cast<int>(*state) << "\n";
    out.flush();
    return Status::OK();
  }
  if (command == "restart") {
    Control(manager, "stop").IgnoreError();
    return Control(manager, "start");
  }
  if (command == "install" || command == "uninstall" || command == "start" || command == "stop") {
    return Control(manager, command);
  }
  return Status::Error("unknown service command " + Quote(command), Code::kInvalidArgument);
}

Status Run(const std::vector<std::string>& arguments, std::ostream& out) {
  if (arguments.empty()) return Status::Error(kServiceUsage, Code::kInvalidArgument);
  Result<std::unique_ptr<ServiceManager>> manager = NewServiceManager();
  if (!manager.ok()) return manager.status();
  return RunWith(**manager, arguments, out);
}

void HoldTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status RunManaged(ServiceOperation start, ServiceOperation stop, SecondSignal second) {
  if (Status s = OpenSignalPipe(); !s.ok()) return s;
  // A signal swallowed during an earlier run's stop leaves its byte behind, which would end this
  // run at once. Draining after the handlers are installed could lose a new signal.
  DrainSignalPipe();

  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction old_int {
  }, old_term{};
  // Both handlers are in place before the signals are unblocked, so one that was held pending
  // meets the handler and not the default action.
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);
  // The handler needs one thread that accepts the signals; make it this one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old_mask;
  pthread_sigmask(SIG_UNBLOCK, &set, &old_mask);

  std::thread server([start = std::move(start)] { start().IgnoreError(); });
  WaitForSignal();
  // Decided before stop() runs, since that is when a second signal matters. With kSwallowed the
  // handler stays, and the extra byte just remains in the pipe.
  if (second == SecondSignal::kEndsAtOnce) {
    // The default action ends the whole process, whichever thread takes the signal.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
  }
  Status result = stop();
  server.join();

  // If the caller had the signals blocked, they are blocked again in this thread before the old
  // handlers return.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return result;
}

}  // namespace plovex::platform
