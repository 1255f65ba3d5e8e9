#include "printer/tcp_target.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

#include "printer/tcp.h"

namespace plovex::printer {
namespace {

bool IsMetadataService(const IpAddress& address) {
  static const IpAddress kV4 = *ParseIpLiteral("169.254.169.254");
  static const IpAddress kV6 = *ParseIpLiteral("fd00:ec2::254");
  return address == kV4 || address == kV6;
}

// `address` must be unmapped by the caller; the interface entries are unmapped here so that both
// sides compare in the same form.
bool IsLocal(const IpAddress& address, const std::vector<IpAddress>& own_addresses) {
  if (IsLoopback(address) || address.is_unspecified()) return true;
  return std::any_of(own_addresses.begin(), own_addresses.end(),
                     [&](const IpAddress& own) { return Unmapped(own) == address; });
}

}  // namespace

Status CheckTcpTarget(const IpAddress& resolved, uint16_t port, const TcpGuard& guard,
                      const std::vector<IpAddress>& own_addresses) {
  const IpAddress address = Unmapped(resolved);
  const bool local = IsLocal(address, own_addresses);
  if (local &&
      std::find(guard.own_ports.begin(), guard.own_ports.end(), port) != guard.own_ports.end()) {
    return Status::Error("printer address is this agent's own", Code::kInvalidArgument);
  }
  if (IsMetadataService(address)) {
    return Status::Error("printer address not allowed: instance metadata service",
                         Code::kInvalidArgument);
  }
  if (local && guard.from_outside) {
    return Status::Error("printer address not allowed for jobs from outside this computer",
                         Code::kInvalidArgument);
  }
  if (local && port < 1024) {
    return Status::Error("printer address not allowed: local port below 1024",
                         Code::kInvalidArgument);
  }
  return Status::OK();
}

Status CheckTcpDestination(std::string_view address, const TcpGuard& guard) {
  Result<TcpDestination> destination = ParseTcpDestination(address);
  if (!destination.ok()) return destination.status();
  const std::vector<IpAddress> own = LocalAddresses();
  for (const IpAddress& ip : destination->addresses) {
    if (Status st = CheckTcpTarget(ip, destination->port, guard, own); !st.ok()) return st;
  }
  return Status::OK();
}

std::vector<IpAddress> LocalAddresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    std::optional<IpAddress> address = FromSockaddr(it->ifa_addr);
    if (!address) continue;
    // An address found on several interfaces is kept once, in the order first seen.
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace plovex::printer
