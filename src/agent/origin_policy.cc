#include "agent/origin_policy.h"

#include "common/strings.h"

namespace plovex::agent {

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed_origins,
                           OriginsFn stored_origins)
    : stored_origins_(std::move(stored_origins)) {
  for (const auto& o : allowed_origins) startup_.insert(TrimSpace(o));
}

bool OriginPolicy::InStartupList(std::string_view origin) const {
  return startup_.count(std::string(origin)) > 0;
}

bool OriginPolicy::OriginTrusted(std::string_view origin) const {
  if (origin.empty()) return true;
  if (InStartupList(origin)) return true;
  if (stored_origins_) {
    for (const auto& o : stored_origins_()) {
      if (TrimSpace(o) == origin) return true;
    }
  }
  return false;
}

bool OriginPolicy::Allowed(std::string_view origin) const {
  return !origin.empty() && OriginTrusted(origin);
}

}  // namespace plovex::agent
