#pragma once
// The status page served at "/": one self-contained HTML document (style and script
// inline, no request to any other host). Its source is status_page.html beside this
// file; the build compiles its bytes into the program unchanged.
//
// Thread safety: immutable data.

#include <string_view>

namespace plovex::agent {

std::string_view UiHtml();

}  // namespace plovex::agent
