#pragma once
// One netlink request and its answer, for the Linux readers of this folder (the
// neighbour table, socket owners).
//
// NetlinkExchange opens a socket of `protocol`, sends `request` (a whole message,
// header first) and hands every answer message other than NLMSG_DONE and NLMSG_ERROR
// to `visit`, until NLMSG_DONE, an NLMSG_ERROR, or `visit` returning false (then the
// answer is OK). Errors are prefixed with `what`: the socket's, the kernel's
// NLMSG_ERROR (ENOENT as kNotFound), and "no answer" when the answer ends (or one
// second passes) without any of those. Blocks for at most about a second; thread-safe.

#include <linux/netlink.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/status.h"

namespace plovex::net {

Status NetlinkExchange(int protocol, const void* request, size_t size, std::string_view what,
                       const std::function<bool(const nlmsghdr&)>& visit);

}  // namespace plovex::net
