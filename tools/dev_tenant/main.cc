// plovex-dev-tenant: a development stand-in for a tenant server's print queue.
//
//   plovex-dev-tenant [--listen 127.0.0.1:8788] [--secret TEXT] [--batch N] [--jobs FILE]
//
// Prints its URL and secret, then serves until interrupted. --jobs loads a JSON
// array of jobs (the agent's Job objects) into the queue at start; more can be added
// on its page or with POST /dev/jobs.

#include <csignal>
#include <cstdio>
#include <string>

#include "dev_peer/request_log.h"
#include "dev_tenant.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: plovex-dev-tenant [--listen HOST:PORT] [--secret TEXT] [--batch N] "
               "[--jobs FILE]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  plovex::devtenant::Options options;
  options.listen = "127.0.0.1:8788";
  std::string jobs_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--listen" && (v = value())) {
      options.listen = v;
    } else if (arg == "--secret" && (v = value())) {
      options.secret = v;
    } else if (arg == "--batch" && (v = value())) {
      options.batch = std::atoi(v);
      if (options.batch < 1) return Usage();
    } else if (arg == "--jobs" && (v = value())) {
      jobs_file = v;
    } else {
      return Usage();
    }
  }
  if (!plovex::devpeer::ListensOnLoopback(options.listen)) {
    std::fprintf(stderr, "plovex-dev-tenant: listens on loopback addresses only\n");
    return 2;
  }
  const sigset_t signals = plovex::devpeer::BlockStopSignals();  // before any thread starts

  auto tenant = plovex::devtenant::DevTenant::Start(options);
  if (!tenant.ok()) {
    std::fprintf(stderr, "plovex-dev-tenant: %s\n", tenant.status().message().c_str());
    return 1;
  }
  if (!jobs_file.empty()) {
    auto ids = (*tenant)->AddFromFile(jobs_file);
    if (!ids.ok()) {
      std::fprintf(stderr, "plovex-dev-tenant: %s\n", ids.status().message().c_str());
      return 1;
    }
    std::printf("loaded %zu job(s) from %s\n", ids->size(), jobs_file.c_str());
  }
  std::printf("plovex-dev-tenant serving %s\nsecret: %s\nbatch: %d job(s) per claim\n",
              (*tenant)->url().c_str(), (*tenant)->secret().c_str(), options.batch);
  std::fflush(stdout);
  plovex::devpeer::WaitForStop(signals);
  return 0;
}
