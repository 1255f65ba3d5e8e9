#include "testing/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace plovex::testing {

SocketAddress SocketAddressOf(const std::string& host, int port) {
  SocketAddress out;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    out.parsed = inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    out.size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    out.parsed = inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
    out.size = sizeof *a;
  }
  return out;
}

}  // namespace plovex::testing
