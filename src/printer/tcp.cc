#include "printer/tcp.h"

#include <optional>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "common/host_port.h"
#include "common/ip_address.h"
#include "printer/tcp_connection.h"

namespace plovex::printer {
namespace {

namespace asio = boost::asio;

// Decimal integer with an optional sign, as strconv.Atoi reads it.
std::optional<long> ParsePort(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > 1'000'000) v = 1'000'000;  // out of range anyway; avoids overflow
  }
  return negative ? -v : v;
}

// The addresses to dial for an allowed host: "localhost" is 127.0.0.1 then ::1; an
// IPv4-mapped address is dialled as IPv4.
std::vector<IpAddress> Addresses(const std::string& host) {
  if (host == "localhost") {
    return {asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  std::optional<IpAddress> address = ParseIpLiteral(host);
  if (!address) return {};
  return {Unmapped(*address)};
}

}  // namespace

bool AllowedHost(std::string_view host) {
  if (host == "localhost") return true;
  std::optional<IpAddress> address = ParseIpLiteral(host);
  return address && (IsLoopback(*address) || IsPrivate(*address) || IsLinkLocal(*address));
}

Result<TcpDestination> ParseTcpDestination(std::string_view address) {
  HostPort hp;
  if (Result<HostPort> split = SplitHostPort(address); split.ok()) {
    hp = std::move(*split);
  } else if (address.find(':') != std::string_view::npos) {
    return split.status().Wrap("invalid printer address");
  } else {
    hp = HostPort{std::string(address), std::to_string(kDefaultTCPPort)};
  }
  std::optional<long> port = ParsePort(hp.port);
  if (!port || *port < 1 || *port > 65535) {
    return Status::Error("invalid printer port", Code::kInvalidArgument);
  }
  if (!AllowedHost(hp.host)) {
    return Status::Error("printer host must be loopback or private network",
                         Code::kInvalidArgument);
  }
  TcpDestination destination;
  destination.addresses = Addresses(hp.host);
  destination.host = std::move(hp.host);
  destination.port = static_cast<uint16_t>(*port);
  return destination;
}

// A literal address as its plain text ("::ffff:10.0.0.7" is "10.0.0.7").
std::string TcpDestination::Canonical() const { return JoinHostPort(ShownHost(), port); }

std::string TcpDestination::Place() const {
  return port == kDefaultTCPPort ? ShownHost() : Canonical();
}

std::string TcpDestination::ShownHost() const {
  return addresses.size() == 1 ? addresses[0].to_string() : host;
}

Status PrintTCP(const Context& ctx, std::string_view address, std::string_view payload,
                const TcpLimits& limits, const TcpGuard& guard) {
  Result<TcpDestination> destination = ParseTcpDestination(address);
  if (!destination.ok()) return destination.status();
  TcpConnection connection(ctx);
  Status dialled = connection.Dial(*destination, guard,
                                   std::chrono::steady_clock::now() + limits.connect_timeout);
  if (!dialled.ok()) return dialled;
  return connection.Write(payload, std::chrono::steady_clock::now() + limits.write_timeout);
}

}  // namespace plovex::printer
