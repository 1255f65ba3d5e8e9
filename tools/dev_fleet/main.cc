// plovex-dev-fleet: a development stand-in for the cloud fleet service.
//
//   plovex-dev-fleet [--listen 127.0.0.1:8787] [--tls] [--cert-out FILE] [--interval SECONDS]
//
// Prints its base URL and a first enrollment code, then serves until interrupted.
// With --tls it serves HTTPS with a certificate made at start; --cert-out writes that
// certificate (PEM) so that a client can be told to trust it.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/file_util.h"
#include "dev_fleet.h"
#include "dev_peer/request_log.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: plovex-dev-fleet [--listen HOST:PORT] [--tls] [--cert-out FILE] "
               "[--interval SECONDS]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  plovex::devfleet::Options options;
  options.listen = "127.0.0.1:8787";
  std::string cert_out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--listen") {
      const char* v = value();
      if (!v) return Usage();
      options.listen = v;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--cert-out") {
      const char* v = value();
      if (!v) return Usage();
      cert_out = v;
    } else if (arg == "--interval") {
      const char* v = value();
      if (!v) return Usage();
      options.heartbeat_interval = std::stoll(v);
    } else {
      return Usage();
    }
  }
  if (!plovex::devpeer::ListensOnLoopback(options.listen)) {
    std::fprintf(stderr, "plovex-dev-fleet: listens on loopback addresses only\n");
    return 2;
  }
  const sigset_t signals = plovex::devpeer::BlockStopSignals();  // before any thread starts

  auto fleet = plovex::devfleet::DevFleet::Start(options);
  if (!fleet.ok()) {
    std::fprintf(stderr, "plovex-dev-fleet: %s\n", fleet.status().message().c_str());
    return 1;
  }
  if (!cert_out.empty()) {
    if (auto st = plovex::WriteFileAtomic(cert_out, (*fleet)->CertificatePem()); !st.ok()) {
      std::fprintf(stderr, "plovex-dev-fleet: %s\n", st.message().c_str());
      return 1;
    }
  }
  std::printf("plovex-dev-fleet serving %s\nenrollment code: %s\n", (*fleet)->url().c_str(),
              (*fleet)->NewCode().c_str());
  std::fflush(stdout);
  plovex::devpeer::WaitForStop(signals);
  return 0;
}
