#pragma once
// OriginPolicy: which web origins may call the API from a browser, and which of them
// are the user's own.
//
// - InStartupList: an entry of the start-up list (config.AllowedOrigins: the default
//   origins, the maker's web applications, and PLOVEX_AGENT_ALLOWED_ORIGINS), trimmed,
//   exact comparison.
// - OriginTrusted: empty origin, the start-up list, or an entry of the stored origin
//   list (`stored_origins`: the origins of paired apps).
// - Allowed (the cors decision): the start-up list or the stored list. The origins of
//   the agent's own listeners (IsOwnOrigin, agent/net_util.h) are allowed by the
//   request chain, which knows the listener; no other origin of this computer is
//   trusted for being local: a page on another port of localhost is a web page like
//   any other. Paths open to every origin (health, pairing) are declared by their
//   routes (api::Route).
//
// Thread safety: immutable after construction; the stored-origins function must be
// thread-safe itself.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace plovex::agent {

class OriginPolicy {
 public:
  using OriginsFn = std::function<std::vector<std::string>()>;

  OriginPolicy(const std::vector<std::string>& allowed_origins, OriginsFn stored_origins);

  bool InStartupList(std::string_view origin) const;
  bool Allowed(std::string_view origin) const;
  bool OriginTrusted(std::string_view origin) const;

 private:
  std::unordered_set<std::string> startup_;  // trimmed start-up entries
  OriginsFn stored_origins_;
};

}  // namespace plovex::agent
