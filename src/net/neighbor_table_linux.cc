// The neighbour table on Linux (neighbor_table.h): one RTM_GETNEIGH dump over
// NETLINK_ROUTE, IPv4 and IPv6 together.

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "net/neighbor_table.h"

namespace plovex::net {
namespace {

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
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Status::Error(std::string("neighbour table: ") + std::strerror(errno));
  // The kernel answers at once; the time-out only guards against a lost answer.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    ndmsg body;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = RTM_GETNEIGH;
  msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.header.nlmsg_seq = 1;
  msg.body.ndm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    Status st = Status::Error(std::string("neighbour table: ") + std::strerror(errno));
    close(fd);
    return st;
  }
  std::vector<std::pair<IpAddress, std::string>> out;
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  Status result = Status::Error("neighbour table: no answer");
  for (bool done = false; !done;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int left = static_cast<int>(n);
// The kernel's NLMSG_OK compares the (unsigned) message length with the int it is
// given; with clang's -Wsign-compare that is an error in every form of the loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        result = Status::OK();
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        result = Status::Error(std::string("neighbour table: ") + std::strerror(-err->error));
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      // Failed or unfinished resolutions have no device yet; NOARP links (loopback,
      // tunnels) have no devices to tell apart.
      if (nd->ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) continue;
      std::optional<IpAddress> address;
      std::string link;
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) +
                                                     NLMSG_ALIGN(sizeof(ndmsg)));
           RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
        const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
        const size_t len = RTA_PAYLOAD(a);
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
      if (address && !link.empty()) out.emplace_back(*address, std::move(link));
    }
#pragma GCC diagnostic pop
  }
  close(fd);
  if (!result.ok()) return result;
  return out;
}

}  // namespace plovex::net
