// Socket owners where the system cannot be asked (socket_owner.h): always unknown.

#include "net/socket_owner.h"

namespace plovex::net {

const bool kSocketOwnerKnown = false;

Result<uint32_t> TcpPeerOwner(const TcpEndpoint&, const TcpEndpoint&) {
  return Status::Error("socket owners are not known on this system");
}

Result<uint32_t> TcpListenerOwner(uint16_t) {
  return Status::Error("socket owners are not known on this system");
}

Result<std::vector<TcpListener>> TcpListeners(uint16_t) {
  return Status::Error("socket owners are not known on this system");
}

}  // namespace plovex::net
