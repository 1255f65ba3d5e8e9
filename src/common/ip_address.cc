#include "common/ip_address.h"

#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "common/file_util.h"
#include "common/host_port.h"

namespace plovex {

std::optional<IpAddress> ParseIpLiteral(std::string_view text) {
  // make_address accepts a zone on an IPv6 address, so "fe80::1%eth0" has to be refused
  // beforehand.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  IpAddress address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

IpAddress Unmapped(const IpAddress& address) {
  // The v4_mapped conversion throws for an address that is not mapped, so this test must come
  // first.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool IsLoopback(const IpAddress& address) { return Unmapped(address).is_loopback(); }

bool IsPrivate(const IpAddress& address) {
  IpAddress a = Unmapped(address);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The mask keeps the top four bits of the second byte: 31 & 0xF0 is 16 and matches, 32 & 0xF0
    // is 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Clearing the lowest bit lets first bytes 0xFC and 0xFD both match, which is the /7.
  return (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

bool IsLinkLocal(const IpAddress& address) {
  IpAddress a = Unmapped(address);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return a.to_v6().is_link_local();
}

bool IsLoopbackText(std::string_view text) {
  std::string host;
  if (Result<HostPort> hp = SplitHostPort(text); hp.ok()) {
    host = hp->host;
  } else {
    host = std::string(text);
  }
  std::optional<IpAddress> address = ParseIpLiteral(host);
  return address && IsLoopback(*address);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::optional<IpAddress> address = ParseIpLiteral(host);
  return address && IsLoopback(*address);
}

std::optional<IpAddress> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const in_addr& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    // s_addr is in network byte order, while address_v4 takes its integer in host order.
    return IpAddress(boost::asio::ip::address_v4(ntohl(a.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return Unmapped(boost::asio::ip::address_v6(bytes));
  }
  return std::nullopt;
}

std::string EndpointText(const IpAddress& address, uint16_t port) {
  return JoinHostPort(Unmapped(address).to_string(), port);
}

std::string SocketErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  std::string text = ec.message();
  // tolower is undefined for negative char values, hence the cast through unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace plovex
