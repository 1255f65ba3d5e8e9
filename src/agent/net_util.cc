#include "agent/net_util.h"

#include <algorithm>

#include "common/ip_address.h"
#include "common/ports.h"
#include "common/strings.h"

namespace plovex::agent {

bool IsIPLiteral(std::string_view host) { return ParseIpLiteral(host).has_value(); }

bool IsLoopbackRequest(std::string_view remote_addr) { return IsLoopbackText(remote_addr); }

bool IsLocalSameUserPeer(const http::Request& req) {
  return req.peer_user != http::PeerUser::kOther && IsLoopbackRequest(req.remote_addr);
}

std::string PeerKey(const http::Request& req) {
  if (IsLocalSameUserPeer(req)) return {};
  if (!req.peer_id.empty()) return req.peer_id;
  auto hp = SplitHostPort(req.remote_addr);
  return hp.ok() ? hp->host : req.remote_addr;
}

bool IsOwnOrigin(const http::Request& req, std::string_view origin) {
  if (req.local_port <= 0 || req.local_port > 65535) return false;
  const std::string scheme = req.tls ? "https://" : "http://";
  const bool default_port = req.local_port == (req.tls ? 443 : 80);
  for (std::string_view host : {"127.0.0.1", "localhost", "::1"}) {
    // The default port is left out of an origin; "[::1]" keeps its brackets.
    std::string authority = JoinHostPort(host, req.local_port);
    // The port follows the last colon, so the cut turns "[::1]:443" into "[::1]" and leaves the
    // colons inside the brackets alone.
    if (default_port) authority.resize(authority.rfind(':'));
    if (origin == scheme + authority) return true;
  }
  return false;
}

bool HostAllowed(std::string_view host_header, std::string_view hostname, bool lan_name) {
  std::string host = ToLowerAscii(TrimSpace(host_header));
  if (host.empty()) return true;
  if (host.front() == '[') {
    size_t end = host.find(']');
    return end != std::string::npos && IsIPLiteral(host.substr(1, end - 1));
  }
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (IsIPLiteral(host)) return true;
  if (host == "localhost" || HasSuffix(host, ".localhost")) return true;
  const std::string self = ToLowerAscii(hostname);
  if (self.empty()) return false;
  if (host == self) return true;
  const std::string short_name = self.substr(0, self.find('.'));
  return lan_name && (host == self + ".local" || host == short_name + ".local");
}

bool IsOwnPage(const http::Request& req) {
  if (!IsLocalSameUserPeer(req)) return false;
  const std::string origin = req.headers.Get("Origin");
  return origin.empty() || IsOwnOrigin(req, origin);
}

bool NeedsIpv6Loopback(std::string_view address, const std::vector<std::string>& bound) {
  auto hp = SplitHostPort(TrimSpace(address));
  if (!hp.ok()) return false;
  if (hp->host == "127.0.0.1" || hp->host == "localhost") return true;
  if (!IsWildcardHost(hp->host)) return false;
  return std::none_of(bound.begin(), bound.end(),
                      [](const std::string& b) { return HasPrefix(b, "[::]:"); });
}

std::string LoopbackFallback(std::string_view address) {
  auto hp = SplitHostPort(TrimSpace(address));
  if (!hp.ok()) return "127.0.0.1:" + std::to_string(kAgentPort);
  if (hp->host == "127.0.0.1" || hp->host == "::1" || hp->host == "localhost") return "";
  return "127.0.0.1:" + hp->port;
}

}  // namespace plovex::agent
