// Printer addresses of the raw TCP road: the host:port split and the address rule
// (port range, loopback or private host), through PrintTCP with a context that has
// already ended, so that nothing is dialled.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/host_port.h"
#include "fuzz/fuzz_check.h"
#include "printer/tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);
  plovex::Result<plovex::HostPort> split = plovex::SplitHostPort(address);
  if (split.ok()) {
    // The parts are pieces of the address.
    FUZZ_CHECK(split->host.size() + split->port.size() < address.size());
    FUZZ_CHECK(address.find(split->port) != std::string_view::npos);
    (void)plovex::printer::AllowedHost(split->host);
  }
  static const plovex::Context ended = [] {
    plovex::Context ctx = plovex::Context::WithCancel(plovex::Context::Background());
    ctx.Cancel();
    return ctx;
  }();
  plovex::Status s = plovex::printer::PrintTCP(ended, address, "x");
  FUZZ_CHECK(!s.ok());
  return 0;
}
