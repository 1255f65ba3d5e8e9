#include "agent/lan_addresses.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#elif defined(__APPLE__)
#include <net/route.h>
#endif

#include "agent/net_util.h"

namespace plovex::agent {
namespace {

int OpenNotificationSocket() {
#if defined(__linux__)
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
#elif defined(__APPLE__)
  int fd = socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    close(fd);
    return -1;
  }
  return fd;
#else
  return -1;
#endif
}

}  // namespace

LanAddressCache::LanAddressCache() : fd_(OpenNotificationSocket()) {}

LanAddressCache::~LanAddressCache() {
  if (fd_ >= 0) close(fd_);
}

bool LanAddressCache::drainLocked() {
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

std::vector<std::string> LanAddressCache::Get() {
  if (fd_ < 0) return lanIPv4s();
  std::lock_guard lock(mu_);
  if (drainLocked() || !valid_) {
    ips_ = lanIPv4s();
    valid_ = true;
  }
  return ips_;
}

}  // namespace plovex::agent
