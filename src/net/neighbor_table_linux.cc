// The neighbour table on Linux (neighbor_table.h): one RTM_GETNEIGH dump over
// NETLINK_ROUTE, IPv4 and IPv6 together.

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "net/neighbor_table.h"
#include "net/netlink_linux.h"

namespace plovex::net {
namespace {

// Writes bytes as lower-case hex pairs joined by colons: 02, 00, 5e becomes "02:00:5e". Four chars
// hold the longest piece, a colon, two digits and the terminating zero.
std::string LinkText(const unsigned char* bytes, size_t n) {
  std::string out;
  char part[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[i]);
    out += part;
  }
  return out;
}

}  // namespace

Result<std::vector<std::pair<IpAddress, std::string>>> ReadNeighborTable() {
  struct {
    nlmsghdr header;
    ndmsg body;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = RTM_GETNEIGH;
  // The dump flag asks for the whole table instead of one entry, and AF_UNSPEC below leaves the
  // family open, so one request covers IPv4 and IPv6.
  msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.header.nlmsg_seq = 1;
  msg.body.ndm_family = AF_UNSPEC;
  std::vector<std::pair<IpAddress, std::string>> out;
  Status st = NetlinkExchange(
      NETLINK_ROUTE, &msg, sizeof msg, "neighbour table", [&](const nlmsghdr& header) {
        const nlmsghdr* h = &header;
        // The length is checked before the body is read as an ndmsg. Returning true skips this
        // message and goes on with the dump.
        if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
          return true;
        const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
        // Failed or unfinished resolutions have no device yet; NOARP links (loopback,
        // tunnels) have no devices to tell apart.
        if (nd->ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) return true;
        std::optional<IpAddress> address;
        std::string link;
        // Bytes left for attributes after the fixed ndmsg part; RTA_NEXT lowers it and RTA_OK ends
        // the loop when no whole attribute remains.
        int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
        for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) +
                                                       NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
          const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
          const size_t len = RTA_PAYLOAD(a);
          // The payload length must fit the family, so each memcpy copies exactly as many bytes as
          // the address holds.
          if (a->rta_type == NDA_DST && nd->ndm_family == AF_INET && len == 4) {
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), data, 4);
            address = boost::asio::ip::address_v4(bytes);
          } else if (a->rta_type == NDA_DST && nd->ndm_family == AF_INET6 && len == 16) {
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), data, 16);
            address = boost::asio::ip::address_v6(bytes);
          } else if (a->rta_type == NDA_LLADDR && len > 0) {
            link = LinkText(data, len);
          }
        }
        // Decided only after all attributes are seen, because the address and the link-layer
        // address arrive as separate ones. An entry lacking either is dropped.
        if (address && !link.empty()) out.emplace_back(*address, std::move(link));
        return true;
      });
  // A dump that breaks off midway gives an error, not a partial list, so RefreshLocked keeps its
  // earlier copy.
  if (!st.ok()) return st;
  return out;
}

}  // namespace plovex::net
