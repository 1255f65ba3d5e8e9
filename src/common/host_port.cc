#include "common/host_port.h"

namespace plovex {
namespace {

Status AddrError(std::string_view address, std::string_view why) {
  return Status::Error("address " + std::string(address) + ": " + std::string(why),
                       Code::kInvalidArgument);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, "missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, "missing port in address");
    // In "[::1]:80" end is 4 and i is 5. "[::1]80" has its last colon inside the brackets, and in
    // "[::1]:80:90" i is 8.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, "too many colons in address");
      return AddrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(hostport, "too many colons in address");
    }
  }
  // j and k skip the brackets already matched; without brackets both are 0 and the whole text is
  // searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string joined;
  // The 3 is room for two brackets and the colon.
  joined.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    joined.append("[").append(host).append("]");
  } else {
    joined.append(host);
  }
  return joined.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

bool IsWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

}  // namespace plovex
