#include "agent/net_util.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/ip_address.h"
#include "common/strings.h"

namespace plovex::agent {

bool IsIPLiteral(std::string_view host) { return ParseIpLiteral(host).has_value(); }

bool isLoopbackRequest(std::string_view remote_addr) { return IsLoopbackText(remote_addr); }

bool IsLocalSameUserPeer(const http::Request& req) {
  return req.peer_user != http::PeerUser::kOther && isLoopbackRequest(req.remote_addr);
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
    IpAddress address;
    if (it->ifa_addr->sa_family == AF_INET) {
      const in_addr& a = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
      address = boost::asio::ip::address_v4(ntohl(a.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
      address = Unmapped(boost::asio::ip::address_v6(bytes));
      if (!address.is_v4()) continue;
    } else {
      continue;
    }
    if (IsLoopback(address) || IsLinkLocal(address)) continue;
    std::string s = address.to_string();
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace plovex::agent
