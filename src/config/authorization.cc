/*
 * Decides whether a request may pass, by turning its header into a token and comparing that with
 * the fixed token or asking the store.
 */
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

bool Authorized(std::string_view authorization_header, std::string_view fixed_token,
                bool allow_unpaired, const ConfigStore* store) {
  if (allow_unpaired) return true;

  std::string token = BearerToken(authorization_header);
  // An empty fixed token means none is configured; testing for that first keeps a missing header
  // from being compared with it.
  if (!fixed_token.empty()) return ConstantTimeEqual(token, fixed_token);
  if (store != nullptr) return store->Verify(token);
  return false;
}

}  // namespace plovex::config
