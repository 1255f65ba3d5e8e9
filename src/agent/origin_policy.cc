#include "agent/origin_policy.h"

#include <algorithm>
#include <memory>

#include <boost/url/parse.hpp>

#include "agent/lan_addresses.h"
#include "agent/net_util.h"
#include "common/strings.h"

namespace plovex::agent {

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed_origins,
                           OriginsFn stored_origins, AddressesFn lan_addresses)
    : stored_origins_(std::move(stored_origins)), lan_addresses_(std::move(lan_addresses)) {
  if (!lan_addresses_) {
    auto cache = std::make_shared<LanAddressCache>();
    lan_addresses_ = [cache] { return cache->Get(); };
  }
  for (const auto& o : allowed_origins) {
    std::string trimmed = TrimSpace(o);
    baseline_.insert(trimmed);
    allowed_.push_back(std::move(trimmed));
  }
}

bool OriginPolicy::InBaseline(std::string_view origin) const {
  return baseline_.count(std::string(origin)) > 0;
}

bool OriginPolicy::IsExemptPath(std::string_view path) {
  return path == "/health" || path == "/v1/health" || path == "/v1/pair";
}

bool OriginPolicy::originIsSelf(std::string_view origin) const {
  auto url = boost::urls::parse_uri_reference(origin);
  if (!url) return false;
  std::string host = url->host_address();
  if (host.empty()) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  if (IsIPLiteral(host) && isLoopbackRequest(host)) return true;
  for (const auto& ip : lan_addresses_()) {
    if (ip == host) return true;
  }
  return false;
}

bool OriginPolicy::originTrusted(std::string_view origin) const {
  if (origin.empty()) return true;
  if (originIsSelf(origin)) return true;
  if (std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end()) return true;
  if (stored_origins_) {
    for (const auto& o : stored_origins_()) {
      if (TrimSpace(o) == origin) return true;
    }
  }
  return false;
}

bool OriginPolicy::Allowed(std::string_view origin, std::string_view path) const {
  return InBaseline(origin) || IsExemptPath(path) || originIsSelf(origin) || originTrusted(origin);
}

}  // namespace plovex::agent
