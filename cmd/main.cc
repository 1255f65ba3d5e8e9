// The agent's entry point: picks the mode, reads the environment, opens the log,
// builds the server and serves.

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "agent/server.h"
#include "agent/startup.h"
#include "common/log.h"

namespace {

// Lets the listener keep its connection bound without running out of descriptors.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plovex;
  if (argc > 1 && std::string(argv[1]) == "service") {
    log::Fatal(
        "service command failed: usage: plovex-print-agent service "
        "<install|uninstall|start|stop|restart|status>");
  }

  auto data_dir = agent::DataDirectory();
  if (!data_dir.ok()) log::Fatal(data_dir.status().message());
  auto close_log = log::SetupLogging(*data_dir);
  if (!close_log.ok()) log::Fatal(close_log.status().message());
  RaiseDescriptorLimit();

  auto server = agent::Server::New(agent::LoadConfig(*data_dir));
  Status st = server->ListenAndServe();
  if (!st.ok()) log::Fatal(st.message());
  (*close_log)();
  std::fflush(nullptr);
  std::_Exit(0);  // background work (print jobs) is not waited for
}
