#pragma once
// The one UTF-8 decoder and encoder of the program.
//
// A valid sequence is the shortest form of a code point up to U+10FFFF that is not a
// surrogate. Every byte that does not start a valid sequence (stray continuation
// bytes, truncated or overlong sequences, surrogates, values above U+10FFFF) is one
// invalid unit of length 1.
//
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plovex::utf8 {

// One decoded unit: a code point, or kInvalid for an invalid byte.
inline constexpr int32_t kInvalid = -1;
struct Rune {
  int32_t code_point;  // kInvalid for an invalid byte
  size_t length;       // bytes taken, 1 to 4 (1 for an invalid byte)
};

// Decodes the unit that starts at s[i] (i < s.size()).
Rune Decode(std::string_view s, size_t i);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
void Append(uint32_t code_point, std::string* out);

// True when `s` holds no invalid byte. ASCII runs are checked eight bytes at a time.
bool IsValid(std::string_view s);

// `s` with each invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);

// The longest prefix of `s` of at most `n` bytes that does not end inside a UTF-8
// sequence (`s` itself when it is no longer than `n`).
std::string_view Prefix(std::string_view s, size_t n);

// `s` without control characters (C0, DEL, C1) or invalid bytes, cut to at most
// `max_bytes` at a character boundary: outside text fit to be shown or passed on.
std::string Printable(std::string_view s, size_t max_bytes);

}  // namespace plovex::utf8
