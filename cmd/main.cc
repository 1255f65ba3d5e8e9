// The agent's entry point: picks the mode, reads the environment, opens the log,
// builds the server and serves in the foreground or under the service manager.

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/server.h"
#include "agent/startup.h"
#include "common/log.h"
#include "platform/allocator.h"
#include "platform/lifecycle.h"
#include "platform/service_manager.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace plovex;
  platform::TuneAllocator();
  if (argc > 1 && std::string(argv[1]) == "service") {
    Status st = platform::Run(std::vector<std::string>(argv + 2, argv + argc), std::cout);
    if (!st.ok()) log::Fatal("service command failed: " + st.message());
    return 0;
  }

  auto data_dir = agent::DataDirectory();
  if (!data_dir.ok()) log::Fatal(data_dir.status().message());
  auto close_log = log::SetupLogging(*data_dir);
  if (!close_log.ok()) log::Fatal(close_log.status().message());
  RaiseDescriptorLimit();

  auto server = agent::Server::New(agent::LoadConfig(*data_dir));
  Status st;
  if (Interactive()) {
    st = server->ListenAndServe();
  } else {
    st = platform::RunManaged([&] { return server->ListenAndServe(); },
                              [&] { return server->Shutdown(); });
  }
  if (!st.ok()) log::Fatal(st.message());
  (*close_log)();
  std::fflush(nullptr);
  std::_Exit(0);  // print jobs still running are taken up again at the next start
}
