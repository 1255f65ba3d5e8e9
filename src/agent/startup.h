#pragma once
// Start-up settings from the environment and the data directory.
//
// Thread safety: reads the process environment; call at start-up.

#include <string>
#include <string_view>
#include <vector>

#include "agent/server.h"
#include "common/status.h"

namespace plovex::agent {

// The trimmed value of the environment variable, or `fallback` when that is empty.
std::string Env(const char* key, std::string_view fallback);
// Splits at commas, trims each piece, drops empty pieces; duplicates stay.
std::vector<std::string> Split(std::string_view value);

// The origins trusted without pairing when PLOVEX_AGENT_ALLOWED_ORIGINS is unset,
// joined by commas. Deployments add theirs at build time.
std::string DefaultAllowedOrigins();

// The per-user configuration directory joined with "Plovex/PrintAgent".
Result<std::string> DataDirectory();

// OK when `address` is host:port with a port number (0 to 65535); the host may be
// empty (every address), an IP literal or a name.
Status CheckListenAddress(std::string_view address);

// Config from the environment for a data directory. An invalid PLOVEX_AGENT_LISTEN is
// logged (one line with the variable and its value) and kept: the listener falls back
// to loopback for it.
Config LoadConfig(const std::string& data_dir);

}  // namespace plovex::agent
