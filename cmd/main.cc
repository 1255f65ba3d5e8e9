// The agent's entry point: picks the mode, reads the environment, opens the log,
// builds the server and serves in the foreground or under the service manager.

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/server.h"
#include "agent/startup.h"
#include "common/host_port.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/allocator.h"
#include "platform/command_line.h"
#include "platform/lifecycle.h"
#include "platform/service_manager.h"
#include "version.h"

namespace {

// Lets the listener keep its connection bound without running out of descriptors.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool Interactive() {
  auto manager = plovex::platform::NewServiceManager();
  return !manager.ok() || (*manager)->Interactive();
}

// The one line a listener that cannot bind ends with.
std::string ListenFailure(const plovex::Status& st, const std::string& address) {
  if (!st.Is(plovex::Code::kAlreadyExists)) return st.message();
  auto host_port = plovex::SplitHostPort(address);
  std::string port = host_port.ok() ? host_port->port : address;
  return "port " + port + " is in use: is the Print Agent already running (tray app or service)?";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plovex;
  platform::TuneAllocator();
  platform::Command command =
      platform::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (command.kind) {
    case platform::CommandKind::kHelp:
      std::cout << platform::Usage() << std::flush;
      return 0;
    case platform::CommandKind::kVersion:
      std::cout << platform::kProgramName << " " << kVersion << std::endl;
      return 0;
    case platform::CommandKind::kUsageError:
      std::cerr << platform::kProgramName << ": " << command.error << "\n"
                << platform::Usage() << std::flush;
      return 2;
    case platform::CommandKind::kService: {
      Status st = platform::Run({command.service_action}, std::cout);
      if (!st.ok()) log::Fatal("service command failed: {}", st.message());
      return 0;
    }
    case platform::CommandKind::kServe:
      break;
  }

  // A stop request (the service manager's, or Ctrl+C in a terminal) that comes while
  // the server is built and bound waits for RunManaged's clean stop instead of ending
  // the agent at once.
  platform::HoldTerminationSignals();
  const bool interactive = Interactive();

  auto data_dir = agent::DataDirectory();
  if (!data_dir.ok()) log::Fatal("{}", data_dir.status().message());
  auto close_log = log::SetupLogging(*data_dir);
  if (!close_log.ok()) log::Fatal("{}", close_log.status().message());
  RaiseDescriptorLimit();

  auto server = agent::Server::New(agent::LoadConfig(*data_dir));
  // Bound before anything says "listening" or shows a pairing code.
  if (Status st = server->Listen(); !st.ok())
    log::Fatal("{}", ListenFailure(st, server->address()));
  // Stopped cleanly in both modes, so that the job store is left as one file; in a
  // terminal a second Ctrl+C does not wait for that.
  Status st = platform::RunManaged(
      [&] { return server->Serve(); }, [&] { return server->Shutdown(); },
      interactive ? platform::SecondSignal::kEndsAtOnce : platform::SecondSignal::kSwallowed);
  if (!st.ok()) log::Fatal("{}", st.message());
  log::Line("Plovex Print Agent stopped");
  (*close_log)();
  std::fflush(nullptr);
  std::_Exit(0);  // print jobs still running are taken up again at the next start
}
