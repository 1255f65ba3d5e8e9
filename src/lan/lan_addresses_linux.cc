// The address watcher on Linux: a netlink route socket subscribed to link and
// address changes.

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lan/lan_addresses.h"

namespace plovex::lan {
namespace {

class NetlinkWatcher : public AddressWatcher {
 public:
  explicit NetlinkWatcher(int fd) : fd_(fd) {}
  ~NetlinkWatcher() override { close(fd_); }

  // Reads every pending notification.
  bool Changed() override {
    bool changed = false;
    char buf[8192];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // ENOBUFS: notifications were lost, so something changed.
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return true;  // unexpected state of the socket: do not trust the cached list
    }
    return changed;
  }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<AddressWatcher> NewAddressWatcher() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<NetlinkWatcher>(fd);
}

}  // namespace plovex::lan
