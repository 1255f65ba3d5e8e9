#include "agent/net_util.h"

#include "common/ip_address.h"
#include "common/ports.h"
#include "common/strings.h"

namespace plovex::agent {

bool IsIPLiteral(std::string_view host) { return ParseIpLiteral(host).has_value(); }

bool IsLoopbackRequest(std::string_view remote_addr) { return IsLoopbackText(remote_addr); }

bool IsLocalSameUserPeer(const http::Request& req) {
  return req.peer_user != http::PeerUser::kOther && IsLoopbackRequest(req.remote_addr);
}

std::string LoopbackFallback(std::string_view address) {
  auto hp = SplitHostPort(TrimSpace(address));
  if (!hp.ok()) return "127.0.0.1:" + std::to_string(kAgentPort);
  if (hp->host == "127.0.0.1" || hp->host == "::1" || hp->host == "localhost") return "";
  return "127.0.0.1:" + hp->port;
}

}  // namespace plovex::agent
