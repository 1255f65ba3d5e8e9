#pragma once
// OriginPolicy: which web origins may call the API from a browser.
//
// - originIsSelf: the origin's host is this computer ("localhost", a loopback IP,
//   or one of the current LAN IPv4 addresses, as `lan_addresses` answers them: by
//   default a lan::LanAddressCache of the policy's own, so no request enumerates the
//   interfaces); scheme and port are not looked at.
// - originTrusted: empty origin, self, an entry of the start-up list (trimmed,
//   exact comparison), or an entry of the stored origin list (`stored_origins`).
// - Allowed (the cors decision): the baseline set, self, or trusted. Paths open to
//   every origin (health, pairing) are declared by their routes (api::Route).
//
// Thread safety: immutable after construction; the stored-origins and LAN address
// functions must be thread-safe themselves. Copies share the LAN address source.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace plovex::agent {

class OriginPolicy {
 public:
  using OriginsFn = std::function<std::vector<std::string>()>;
  // The computer's current LAN IPv4 addresses (lan::LanAddressCache::Get).
  using AddressesFn = std::function<std::vector<std::string>()>;

  OriginPolicy(const std::vector<std::string>& allowed_origins, OriginsFn stored_origins,
               AddressesFn lan_addresses = nullptr);

  bool InBaseline(std::string_view origin) const;
  bool Allowed(std::string_view origin) const;
  bool OriginTrusted(std::string_view origin) const;
  bool OriginIsSelf(std::string_view origin) const;

 private:
  std::unordered_set<std::string> baseline_;
  std::vector<std::string> allowed_;  // trimmed start-up entries, in order
  OriginsFn stored_origins_;
  AddressesFn lan_addresses_;
};

}  // namespace plovex::agent
