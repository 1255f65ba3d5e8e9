#pragma once
// Test support: the socket address of an IPv4 or IPv6 literal and a port, for the
// raw sockets of test programs ("::1" and any other text with a colon is IPv6).
//
// Thread safety: a pure function over values.

#include <sys/socket.h>

#include <string>

namespace plovex::testing {

struct SocketAddress {
  sockaddr_storage storage{};  // family and port set even when the literal is not read
  socklen_t size = 0;
  bool parsed = false;  // the literal is an address of its family

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SocketAddress SocketAddressOf(const std::string& host, int port);

}  // namespace plovex::testing
