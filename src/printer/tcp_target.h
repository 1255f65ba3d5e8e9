#pragma once
// Where the raw TCP road may connect, beyond the host rule (allowedHost).
//
// A print job's bytes reach whatever listens at its address, so the address must not
// turn a job into a request to a service of this computer or of the cloud:
//   1. never the agent's own listening ports on any local address: "printer address
//      is this agent's own" (a job to 127.0.0.1:9419 would otherwise talk to the
//      agent's own API as a loopback client);
//   2. never the cloud instance-metadata service (169.254.169.254, fd00:ec2::254):
//      "printer address not allowed: instance metadata service";
//   3. for jobs from outside this computer (pulled from a tenant server, or submitted
//      by a LAN peer) no local address at all: "printer address not allowed for jobs
//      from outside this computer";
//   4. no local address with a port below 1024 (system services, the printing
//      system's own port 631): "printer address not allowed: local port below 1024".
// A local address is a loopback address (127/8, ::1), the unspecified address (0.0.0.0,
// ::, which reach this computer) or one of this computer's own interface addresses.
// IPv4-mapped IPv6 addresses are judged as IPv4. Every refusal has Code::kInvalidArgument.
//
// CheckTcpTarget is the decision on one resolved address; PrintTCP applies it to
// every address it dials, and CheckTcpDestination lets a submission be refused early.
//
// Thread safety: pure functions, except LocalAddresses, which enumerates the
// interfaces on every call (any thread).

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "common/status.h"

namespace plovex::printer {

// What a job brings to the decision.
struct TcpGuard {
  std::vector<uint16_t> own_ports;  // the agent's listening ports (9419, 9443, bound ones)
  bool from_outside = false;        // pulled, or submitted by a peer that is not loopback
};

// The decision on one resolved address and port; `own_addresses` are this computer's
// interface addresses (LocalAddresses()).
Status CheckTcpTarget(const IpAddress& address, uint16_t port, const TcpGuard& guard,
                      const std::vector<IpAddress>& own_addresses);

// A job's printer address ("host", "host:port", "[v6]:port") at submission: the
// errors PrintTCP would give before dialling (an address that does not split, a bad
// port, a host that AllowedHost refuses: a host name, a public address), then the
// rules above for every address it would be dialled at ("localhost": 127.0.0.1 and
// ::1).
Status CheckTcpDestination(std::string_view address, const TcpGuard& guard);

// Every address of this computer's interfaces (up or not, IPv4 and IPv6, loopback
// included); empty when they cannot be enumerated.
std::vector<IpAddress> LocalAddresses();

}  // namespace plovex::printer
