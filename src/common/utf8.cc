#include "common/utf8.h"

#include <cstring>

namespace plovex::utf8 {

Rune Decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Tests the bound before reading, so a sequence cut off at the end of the string fails here.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // Leads C0 and C1 could only encode values below 0x80, so they are left out as overlong. C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    return {((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    int32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // E0 80 80 would decode to 0 and ED A0 80 to the surrogate 0xD800; both are refused.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kInvalid, 1};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                (b(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {kInvalid, 1};
    return {r, 4};
  }
  return {kInvalid, 1};
}

void Append(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValid(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // memcpy permits an unaligned read. The mask tests the top bit of each byte, so byte order
      // does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The ASCII run may have reached the end, where Decode must not be called.
    if (i >= n) break;
    Rune r = Decode(s, i);
    if (r.code_point == kInvalid) return false;
    i += r.length;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.code_point == kInvalid) {
      out += kReplacement;
    } else {
      out.append(s.substr(i, r.length));
    }
    i += r.length;
  }
  return out;
}

std::string_view Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Step back over continuation bytes to the start of the sequence that is cut.
  size_t end = n;
  while (end > 0 && n - end < 4 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string Printable(std::string_view s, size_t max_bytes) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    const std::string_view unit = s.substr(i, r.length);
    i += r.length;
    const int32_t c = r.code_point;
    if (c == kInvalid || c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (out.size() + unit.size() > max_bytes) break;
    out.append(unit);
  }
  return out;
}

}  // namespace plovex::utf8
