#pragma once
// Fall-back data files: where a data file goes when the data directory cannot hold
// it.
//
// Thread safety: callable from any thread (makes directories, logs a failure).

#include <string>
#include <string_view>

namespace plovex {

// The path of a fall-back data file named `suffix` ("/name.json") in this user's
// private directory under $TMPDIR (or /tmp). Another user can plant files under a
// shared temporary directory: the directory is one of our own (OwnPrivateDir), and a
// file there that is not plainly ours moves us to a fresh one. Empty (and logged)
// when no private directory can be made.
std::string FallbackFilePath(std::string_view suffix);

}  // namespace plovex
