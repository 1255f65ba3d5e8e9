// Socket owners on Linux (socket_owner.h): NETLINK_SOCK_DIAG requests for TCP sockets.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "common/ip_address.h"
#include "net/netlink_linux.h"
#include "net/socket_owner.h"

namespace plovex::net {

const bool kSocketOwnerKnown = true;

namespace {

using Visit = std::function<void(const inet_diag_msg&)>;

// The address in inet_diag's form: IPv4 in the first word, IPv6 in all four.
void PutAddress(const IpAddress& address, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// Sends one request and hands every inet_diag_msg of the answer to `visit` (only the
// first one when not a dump).
Status Exchange(const inet_diag_req_v2& req, bool dump, const Visit& visit) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  msg.header.nlmsg_seq = 1;
  msg.body = req;
  bool seen = false;
  Status st =
      NetlinkExchange(NETLINK_SOCK_DIAG, &msg, sizeof msg, "sock_diag", [&](const nlmsghdr& h) {
        if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return true;
        }
        visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(&h)));
        seen = true;
        // A dump reads on until NLMSG_DONE. A single lookup stops at its first message, as waiting
        // for an end marker would last until the receive time-out.
        return dump;
      });
  // The kernel's ENOENT arrives here as kNotFound; only the message text is replaced, so callers
  // can still test the code.
  if (st.Is(Code::kNotFound)) return Status::Error("socket not found", Code::kNotFound);
  // A single lookup's answer is its one message, without NLMSG_DONE.
  if (!dump && seen) return Status::OK();
  // The exchange ended well but brought no usable socket message, which must not pass for success.
  if (!dump && st.ok()) return Status::Error("sock_diag: no answer");
  return st;
}

IpAddress AddressOf(const inet_diag_msg& msg, const __be32 words[4]) {
  if (msg.idiag_family == AF_INET) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return boost::asio::ip::address_v4(bytes);
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), words, bytes.size());
  return Unmapped(boost::asio::ip::address_v6(bytes));
}

}  // namespace

Result<uint32_t> TcpPeerOwner(const TcpEndpoint& peer, const TcpEndpoint& local) {
  const IpAddress peer_address = Unmapped(peer.address());
  const IpAddress local_address = Unmapped(local.address());
  // After unwrapping, both ends of one connection are of the same family, so a mixed pair is
  // answered without asking the kernel.
  if (peer_address.is_v4() != local_address.is_v4()) {
    return Status::Error("socket not found", Code::kNotFound);
  }
  inet_diag_req_v2 req{};
  // An IPv4 lookup also finds IPv6 sockets talking to IPv4-mapped addresses.
  req.sdiag_family = peer_address.is_v4() ? AF_INET : AF_INET6;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  // The socket sought is the peer's, so its port is the source. For a connection accepted on port
  // 8080 from port 50000, sport is 50000 and dport 8080.
  req.id.idiag_sport = htons(peer.port());
  req.id.idiag_dport = htons(local.port());
  PutAddress(peer_address, req.id.idiag_src);
  PutAddress(local_address, req.id.idiag_dst);
  // No cookie is known for the socket, so the lookup goes by addresses and ports alone.
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uint32_t> uid;
  Status st = Exchange(req, /*dump=*/false, [&](const inet_diag_msg& msg) {
    // A socket in TIME_WAIT leaves uid empty, which becomes "not found" below.
    if (msg.idiag_state != TCP_TIME_WAIT) uid = msg.idiag_uid;
  });
  if (!st.ok()) return st;
  if (!uid) return Status::Error("socket not found", Code::kNotFound);
  return *uid;
}

Result<std::vector<TcpListener>> TcpListeners(uint16_t port) {
  std::vector<TcpListener> found;
  for (int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 req{};
    req.sdiag_family = static_cast<uint8_t>(family);
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = 1u << TCP_LISTEN;
    Status st = Exchange(req, /*dump=*/true, [&](const inet_diag_msg& msg) {
      if (ntohs(msg.id.idiag_sport) != port) return;
      found.push_back({AddressOf(msg, msg.id.idiag_src), msg.idiag_uid});
    });
    // A system without IPv6 has no such sockets to list.
    if (!st.ok() && family == AF_INET) return st;
  }
  return found;
}

Result<uint32_t> TcpListenerOwner(uint16_t port) {
  Result<std::vector<TcpListener>> listeners = TcpListeners(port);
  if (!listeners.ok()) return listeners.status();
  const IpAddress loopback = boost::asio::ip::address_v4::loopback();
  std::optional<uint32_t> exact, wildcard;
  for (const TcpListener& l : *listeners) {
    if (l.address == loopback) {
      if (!exact) exact = l.uid;
    } else if (l.address.is_unspecified()) {
      if (!wildcard) wildcard = l.uid;
    }
  }
  if (exact) return *exact;
  if (wildcard) return *wildcard;
  return Status::Error("nothing listens on 127.0.0.1:" + std::to_string(port), Code::kNotFound);
}

}  // namespace plovex::net
