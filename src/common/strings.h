#pragma once
// Small text helpers shared by all modules.

#include <string>
#include <string_view>
#include <vector>

namespace plovex {

// Trims Unicode white space (ASCII space, \t \n \v \f \r, U+0085, U+00A0 and the
// other Unicode White_Space code points) from both ends.
std::string TrimSpace(std::string_view s);
// The words of `s`: the pieces between runs of white space (the same white space as
// TrimSpace); none for an all-blank text.
std::vector<std::string> Fields(std::string_view s);
// A double-quoted text with Go-style escapes (the %q of error texts).
std::string Quote(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> SplitString(std::string_view s, char sep);
std::string ToLowerAscii(std::string_view s);
// Text safe inside XML or HTML content and attribute values: & < > " ' escaped.
std::string XmlEscape(std::string_view text);

}  // namespace plovex
