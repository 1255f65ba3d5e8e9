#pragma once
// Percent-decoding of request paths and queries.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace plovex::http {

// "%41b" -> "Ab". "+" stays "+". nullopt on a malformed escape ("%4", "%zz").
std::optional<std::string> PathUnescape(std::string_view s);
// Like PathUnescape, but "+" becomes a space (form encoding of query strings).
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace plovex::http
