// The address watcher where the platform has none yet (macOS, other systems): the
// cache enumerates the interfaces on every call.

#include "lan/lan_addresses.h"

namespace plovex::lan {

std::unique_ptr<AddressWatcher> NewAddressWatcher() { return nullptr; }

}  // namespace plovex::lan
