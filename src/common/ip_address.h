#pragma once
// IP address literals: parsing, the address classes the agent's rules are written in,
// and the texts used for endpoints and socket errors.
//
// Every classifier judges an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4
// address it carries. Host names are never looked up.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace plovex {

using IpAddress = boost::asio::ip::address;

// A literal IPv4 ("10.0.0.1", no leading zeros) or IPv6 ("fe80::1") address. Zones
// ("fe80::1%eth0"), brackets, spaces and names give nullopt.
std::optional<IpAddress> ParseIpLiteral(std::string_view text);

// The IPv4 address inside an IPv4-mapped IPv6 address; any other address unchanged.
IpAddress Unmapped(const IpAddress& address);
// The address of an IPv4 or IPv6 socket address (an IPv4-mapped IPv6 one unmapped);
// nothing for other families or a null pointer.
std::optional<IpAddress> FromSockaddr(const sockaddr* sa);

// 127.0.0.0/8, ::1.
bool IsLoopback(const IpAddress& address);
// 10/8, 172.16/12, 192.168/16, fc00::/7.
bool IsPrivate(const IpAddress& address);
// 169.254/16, fe80::/10.
bool IsLinkLocal(const IpAddress& address);

// True when `text` (a bare host, "host:port" or "[v6]:port") is a loopback literal.
bool IsLoopbackText(std::string_view text);
// True when a URL's host (no port, no brackets) names this computer's loopback:
// exactly "localhost", or a loopback literal.
bool IsLoopbackHost(std::string_view host);

// "127.0.0.1:9100", "[::1]:9100"; an IPv4-mapped address is written as IPv4.
std::string EndpointText(const IpAddress& address, uint16_t port);

// The text of a socket error: the errno text for system errors ("connection
// refused"), otherwise the library's message starting in lower case.
std::string SocketErrorText(const boost::system::error_code& ec);

}  // namespace plovex
