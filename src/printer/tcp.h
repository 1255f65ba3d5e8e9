#pragma once
// The raw TCP road: PrintTCP writes a payload once to a network printer (the usual
// port-9100 receipt and label printers). Copies are the caller's loop.
//
// The address is a host alone (port 9100) or host and port joined by a colon, an
// IPv6 host in brackets. Steps and errors, in order:
//   - an address containing a colon that does not split by the usual host:port
//     rules: "invalid printer address: address X: too many colons in address" (or
//     "missing port in address", "missing ']' in address", "unexpected '[' ...");
//   - port not a decimal number or outside 1..65535: "invalid printer port";
//   - host not allowed (allowedHost): "printer host must be loopback or private
//     network". Nothing is resolved or dialled in that case;
//   - an address refused by the target rules of `guard` (tcp_target.h: the agent's
//     own ports, the metadata service, local addresses for jobs from outside, local
//     ports below 1024), checked on each address right before it is dialled;
//   - connect (limit 8 s, and `ctx`): "dial tcp 127.0.0.1:9: connect: connection
//     refused", "dial tcp A: i/o timeout" (both with code kUnavailable: the printer
//     was not reached and nothing was sent), "dial tcp A: context canceled";
//   - write (deadline 20 s after the connection is made, and `ctx`): "write tcp
//     L->R: i/o timeout", "write tcp L->R: connection reset by peer", ... .
// The connection is always closed (reset after a failed write, so no rest of the
// payload trickles out later); nothing is read from the printer. A write that fails
// part-way may have delivered part of the payload.
//
// "localhost" is never looked up: it is dialled as 127.0.0.1, then ::1.
//
// Thread safety: no shared state. Blocks the calling thread (a worker thread, never an
// I/O thread) until done; ends promptly when `ctx` is cancelled.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/host_port.h"
#include "common/ip_address.h"
#include "common/status.h"
#include "printer/tcp_target.h"

namespace plovex::printer {

inline constexpr int kDefaultTCPPort = 9100;

struct TcpLimits {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds write_timeout{20000};
};

Status PrintTCP(const Context& ctx, std::string_view address, std::string_view payload,
                const TcpLimits& limits = {}, const TcpGuard& guard = {});

// A printer address taken apart by the first three steps above (the same errors).
struct TcpDestination {
  std::string host;  // brackets removed
  uint16_t port = kDefaultTCPPort;
  std::vector<IpAddress> addresses;  // dialled in turn ("localhost": 127.0.0.1, ::1)

  // "host:port" (an IPv6 host in brackets): one printer however its address was
  // written ("10.0.0.7", "10.0.0.7:9100" and "[::ffff:10.0.0.7]:09100" are the same;
  // "localhost" stays itself).
  std::string Canonical() const;
  // The printer's place in words: its host as Canonical writes it, with ":port" when
  // the port is not 9100 ("10.0.0.7", "10.0.0.7:9101").
  std::string Place() const;
  // The host as Canonical and Place write it.
  std::string ShownHost() const;
};
Result<TcpDestination> ParseTcpDestination(std::string_view address);

// The host rule of the TCP road: "localhost" exactly, or a literal IPv4/IPv6 address
// (no zone, no name look-up) that is loopback (127/8, ::1), private (10/8, 172.16/12,
// 192.168/16, fc00::/7) or link-local unicast (169.254/16, fe80::/10). IPv4 written
// as ::ffff:a.b.c.d is judged as the IPv4 address. Everything else is refused.
bool AllowedHost(std::string_view host);

}  // namespace plovex::printer
