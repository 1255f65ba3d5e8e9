#pragma once
// Socket owners: which user account of this computer owns a TCP socket on the
// loopback interface. Loopback alone does not mean "the user of this agent": every
// account of the computer reaches 127.0.0.1, so the agent asks who owns the peer's
// end of a loopback connection, and the tray application asks who owns the socket
// listening on the agent's port before it trusts what answers there.
//
// - TcpPeerOwner(peer, local): the user id owning the TCP socket whose own end is
//   `peer` and whose other end is `local` (for an accepted connection: its remote and
//   local endpoints). IPv4, IPv4-mapped and IPv6 endpoints.
// - TcpListenerOwner(port): the user id owning the socket that accepts TCP
//   connections to 127.0.0.1:`port` (bound to 127.0.0.1 or to the wildcard address,
//   IPv4 or dual-stack IPv6; a socket bound to 127.0.0.1 is preferred, as the system
//   prefers it).
// - TcpListeners(port): every socket listening on TCP `port`, IPv4 and IPv6, with the
//   address it is bound to (IPv4-mapped ones unmapped, the wildcard as 0.0.0.0 or ::)
//   and its owner; empty when none listens. An agent that cannot bind its address asks
//   this to learn whether another account's program holds it.
//
// Both answer an error when the socket is not found (it closed in the meantime, or
// nothing listens) or the system cannot be asked; callers judge such a peer as
// unknown. kSocketOwnerKnown says whether this platform can answer at all: where it
// is false every call fails and callers keep to the address alone.
//
// Linux (socket_owner_linux.cc): one NETLINK_SOCK_DIAG (inet_diag) request per call,
// which needs no privilege; an exact lookup by the four-tuple for peers, a dump of
// listening sockets for listeners. A few microseconds, never waits on a network peer,
// so it may run on an I/O thread. A socket in TIME_WAIT has no owner any more and
// counts as not found.
// macOS would answer the same questions from the kernel's TCP control blocks:
// sysctl "net.inet.tcp.pcblist_n" lists each TCP socket with its endpoints and owning
// user id (xsocket_n.so_uid); LOCAL_PEERCRED answers for Unix sockets only, and
// proc_pidinfo over every process is the slower fall-back. Until that is written,
// socket_owner_portable.cc answers "unknown".
//
// Thread safety: the functions keep no state; call them from any thread.

#include <cstdint>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/status.h"

namespace plovex::net {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

extern const bool kSocketOwnerKnown;

struct TcpListener {
  boost::asio::ip::address address;
  uint32_t uid = 0;
};

Result<uint32_t> TcpPeerOwner(const TcpEndpoint& peer, const TcpEndpoint& local);
Result<uint32_t> TcpListenerOwner(uint16_t port);
Result<std::vector<TcpListener>> TcpListeners(uint16_t port);

}  // namespace plovex::net
