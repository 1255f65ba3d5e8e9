#include "net/netlink_linux.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace plovex::net {

Status NetlinkExchange(int protocol, const void* request, size_t size, std::string_view what,
                       const std::function<bool(const nlmsghdr&)>& visit) {
  const std::string prefix = std::string(what) + ": ";
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Status::Error(prefix + std::strerror(errno));
  // The kernel answers at once; the time-out only guards against a lost answer.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    Status st = Status::Error(prefix + std::strerror(errno));
    close(fd);
    return st;
  }
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  Status result = Status::Error(prefix + "no answer");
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
        result = Status::Error(prefix + std::strerror(-err->error),
                               err->error == -ENOENT ? Code::kNotFound : Code::kUnknown);
        done = true;
        break;
      }
      if (!visit(*h)) {
        result = Status::OK();
        done = true;
        break;
      }
    }
#pragma GCC diagnostic pop
  }
  close(fd);
  return result;
}

}  // namespace plovex::net
