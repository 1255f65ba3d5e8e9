#pragma once
// The agent's well-known ports.

namespace plovex {

// The plain HTTP API: the port of the default listen address and of the tray
// application's polling.
inline constexpr int kAgentPort = 9419;
// The LAN HTTPS listener (sharing on the local network).
inline constexpr int kLanHttpsPort = 9443;

}  // namespace plovex
