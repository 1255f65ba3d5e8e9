#include "config/authorization.h"

#include <cstdlib>
#include <cstring>

#include "common/strings.h"
#include "config/config_store.h"
#include "config/token.h"

namespace plovex::config {

std::string BearerToken(std::string_view authorization_header) {
  std::string_view value = authorization_header;
  if (value.size() >= 7 && value.substr(0, 7) == "Bearer ") value.remove_prefix(7);
  return TrimSpace(value);
}

bool AllowUnpairedFromEnv() {
  const char* allow = std::getenv(kAllowUnpairedEnv);
  return allow != nullptr && std::strcmp(allow, "true") == 0;
}

std::optional<Caller> Authenticate(std::string_view authorization_header,
                                   std::string_view fixed_token, bool allow_unpaired,
                                   const ConfigStore* store) {
  if (allow_unpaired) return Caller::ComputerOwner();

  std::string token = BearerToken(authorization_header);
  if (!fixed_token.empty()) {
    if (ConstantTimeEqual(token, fixed_token)) return Caller::ComputerOwner();
    return std::nullopt;
  }
  if (store == nullptr) return std::nullopt;
  std::optional<std::string> client = store->ClientOf(token);
  if (!client) return std::nullopt;
  return Caller::App(std::move(*client));
}

}  // namespace plovex::config
