#pragma once
// Address helpers of the agent's listeners.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "common/host_port.h"
#include "common/status.h"
#include "http/message.h"

namespace plovex::agent {

// True when the peer text ("127.0.0.1:5000", "[::1]:5000", or a bare host) names a
// loopback IP address. Host names are never looked up.
bool IsLoopbackRequest(std::string_view remote_addr);

// True when the request comes from this computer and from this agent's own user: a
// loopback peer whose socket is not known to belong to another user account
// (Request::peer_user). Every rule that trusts "this computer" asks this, not the
// address alone: another account of the computer is treated like a LAN peer.
bool IsLocalSameUserPeer(const http::Request& req);

// Who the caller is for the bounds that share something fairly among callers (the
// pairing throttle, event stream slots): empty for this computer's own user
// (IsLocalSameUserPeer), otherwise the device or account as the server counts it
// (Request::peer_id), or the peer's address when the server named none.
std::string PeerKey(const http::Request& req);

// True when `origin` (an "Origin" header value) is the origin of the listener `req`
// arrived on, as a page this agent serves on this computer names it: "http://" (or
// "https://" on the HTTPS listener) + "127.0.0.1", "localhost" or "[::1]" + ":" + the
// listener's port (no port for the scheme's default one). Exact comparison: any other
// spelling, path or case is another origin.
bool IsOwnOrigin(const http::Request& req, std::string_view origin);

// The user's own status page, or a program of the user's: a loopback peer of this
// user (IsLocalSameUserPeer) whose "Origin" is absent or this listener's own
// (IsOwnOrigin).
bool IsOwnPage(const http::Request& req);

// True when the plain listener on `address`, bound as `bound` (HttpServer::addresses),
// is to listen on [::1] as well: it listens on 127.0.0.1 (or "localhost"), or on the
// wildcard address without the IPv6 one ("[::]:port" covers [::1]).
bool NeedsIpv6Loopback(std::string_view address, const std::vector<std::string>& bound);

// Address to retry a failed bind on: "127.0.0.1:<port>", or empty when the address
// already is loopback ("127.0.0.1", "::1", "localhost"). An unsplittable address
// gives "127.0.0.1:9419".
std::string LoopbackFallback(std::string_view address);

// True when `host` (no port, no brackets) is an IP literal (v4 or v6).
bool IsIPLiteral(std::string_view host);

// True for a "Host" header value a page may use to reach this agent: absent, an IP
// literal, "localhost" or a name under ".localhost", this computer's host name
// `hostname` (any case, a final dot allowed), and, only when `lan_name` is set (a LAN
// peer while LAN sharing is on), its mDNS name "<hostname>.local" (also of the name's
// first label). Any other name may be a foreign site pointed at this computer (DNS
// rebinding); the mDNS name is never taken from this computer itself, since any host
// of the network can answer it to a page here.
bool HostAllowed(std::string_view host_header, std::string_view hostname, bool lan_name);

}  // namespace plovex::agent
