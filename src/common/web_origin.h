#pragma once
// What counts as a web page's origin: the strict form browsers send, scheme "://" host
// [":" port] and nothing else (no user information, path, query or fragment; a port
// of digits, 1 to 65535; a host not percent-encoded). The opaque "null" of sandboxed
// frames and local files is not one, nor the "lan:<client id>" the agent records for
// a pairing without an origin.
//
// Thread safety: a pure function.

#include <string_view>

namespace plovex {

bool IsOriginTuple(std::string_view origin);

}  // namespace plovex
