#include "agent/net_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "common/strings.h"

namespace plovex::agent {

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

bool isLoopbackRequest(std::string_view remote_addr) {
  std::string host;
  if (auto hp = SplitHostPort(remote_addr); hp.ok()) {
    host = hp->host;
  } else {
    host = std::string(remote_addr);
  }
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string loopbackFallback(std::string_view address) {
  auto hp = SplitHostPort(TrimSpace(address));
  if (!hp.ok()) return "127.0.0.1:9419";
  if (hp->host == "127.0.0.1" || hp->host == "::1" || hp->host == "localhost") return "";
  return "127.0.0.1:" + hp->port;
}

std::vector<std::string> lanIPv4s() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t ip;  // host byte order
    if (it->ifa_addr->sa_family == AF_INET) {
      ip = ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&a)) continue;
      ip = (uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) |
           (uint32_t{a.s6_addr[14]} << 8) | a.s6_addr[15];
    } else {
      continue;
    }
    if ((ip >> 24) == 127 || (ip >> 16) == 0xA9FE) continue;
    in_addr addr{htonl(ip)};
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) continue;
    std::string s(text);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace plovex::agent
