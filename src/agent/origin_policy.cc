#include "agent/origin_policy.h"

#include <boost/url/parse.hpp>

#include "common/strings.h"

namespace plovex::agent {

bool IsOriginTuple(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_authority() || url->has_userinfo() || !url->encoded_path().empty() ||
      url->has_query() || url->has_fragment()) {
    return false;
  }
  if (url->has_port()) {
    std::string_view port = url->port();
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
  }
  // Browsers send the host as it is: a percent-encoded one is not an origin.
  if (url->encoded_host().find('%') != boost::urls::pct_string_view::npos) return false;
  return !url->host_address().empty();
}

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
