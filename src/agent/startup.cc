#include "agent/startup.h"

#include <cstdlib>

#include "common/host_port.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/user_dirs.h"
#include "default_origins.h"

namespace plovex::agent {

std::string Env(const char* key, std::string_view fallback) {
  const char* raw = std::getenv(key);
  // An unset variable yields null, which becomes an empty string here, so unset, empty and blank
  // values all take the fallback.
  std::string value = raw ? TrimSpace(raw) : std::string();
  return value.empty() ? std::string(fallback) : value;
}

std::vector<std::string> Split(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& piece : SplitString(value, ',')) {
    std::string trimmed = TrimSpace(piece);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::string DefaultAllowedOrigins() {
  std::string list = "http://localhost:5173";
  for (const auto& o : Split(kExtraDefaultOrigins)) list += "," + o;
  return list;
}

Result<std::string> DataDirectory() {
  auto dir = UserConfigDir();
  if (!dir.ok()) return dir.status();
  return *dir + "/Plovex/PrintAgent";
}

Status CheckListenAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split.ok()) return split.status();
  if (!ParsePort(split->port)) {
    return Status::Error(
        "address " + std::string(address) + ": port must be a number from 0 to 65535",
        Code::kInvalidArgument);
  }
  return Status::OK();
}

Config LoadConfig(const std::string& data_dir) {
  Config c;
  c.address = Env("PLOVEX_AGENT_LISTEN", kDefaultAddress);
  // Said once, before the listener falls back to loopback for it.
  if (Status valid = CheckListenAddress(c.address); !valid.ok()) {
    log::Printf("PLOVEX_AGENT_LISTEN={} is not an address to listen on ({})", Quote(c.address),
                valid.message());
  }
  c.token = Env("PLOVEX_AGENT_TOKEN", "");
  c.allowed_origins = Split(Env("PLOVEX_AGENT_ALLOWED_ORIGINS", DefaultAllowedOrigins()));
  c.config_path = data_dir + "/config.json";
  c.job_store_path = data_dir + "/jobs.json";
  return c;
}

}  // namespace plovex::agent
