#include "agent/origin_policy.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/url/parse.hpp>

#include "agent/net_util.h"
#include "common/strings.h"
#include "lan/lan_addresses.h"

namespace plovex::agent {

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed_origins,
                           OriginsFn stored_origins, AddressesFn lan_addresses)
    : stored_origins_(std::move(stored_origins)), lan_addresses_(std::move(lan_addresses)) {
  if (!lan_addresses_) {
    auto cache = std::make_shared<lan::LanAddressCache>();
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

namespace {

// The host of an origin in its strict form, scheme "://" host [":" port] with
// nothing else (no user information, path, query or fragment, a port of digits
// only): the form browsers send. IPv6 hosts come without brackets. nullopt for
// anything else, so that "http://evil.com@localhost" or "http://localhost:5173.evil.com"
// never read as this computer.
std::optional<std::string> OriginHost(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_authority() || url->has_userinfo() || !url->encoded_path().empty() ||
      url->has_query() || url->has_fragment()) {
    return std::nullopt;
  }
  if (url->has_port()) {
    std::string_view port = url->port();
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
  }
  // Browsers send the host as it is: a percent-encoded one is not an origin.
  if (url->encoded_host().find('%') != boost::urls::pct_string_view::npos) return std::nullopt;
  std::string host = url->host_address();
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

bool OriginPolicy::OriginIsSelf(std::string_view origin) const {
  std::optional<std::string> parsed = OriginHost(origin);
  if (!parsed) return false;
  const std::string& host = *parsed;
  if (host == "localhost") return true;
  if (IsIPLiteral(host) && IsLoopbackRequest(host)) return true;
  for (const auto& ip : lan_addresses_()) {
    if (ip == host) return true;
  }
  return false;
}

bool OriginPolicy::OriginTrusted(std::string_view origin) const {
  if (origin.empty()) return true;
  if (OriginIsSelf(origin)) return true;
  if (std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end()) return true;
  if (stored_origins_) {
    for (const auto& o : stored_origins_()) {
      if (TrimSpace(o) == origin) return true;
    }
  }
  return false;
}

bool OriginPolicy::Allowed(std::string_view origin) const {
  return InBaseline(origin) || OriginIsSelf(origin) || OriginTrusted(origin);
}

}  // namespace plovex::agent
