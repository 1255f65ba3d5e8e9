// The address watcher where the platform has none yet (macOS, other systems): the
// cache enumerates the interfaces on every call.

#include "agent/lan_addresses.h"

namespace plovex::agent {

std::unique_ptr<AddressWatcher> NewAddressWatcher() { return nullptr; }

}  // namespace plovex::agent
