/*
 * Trims, splits, quotes and escapes text without using the locale. TrimSpace, Fields and Quote
 * walk the text one UTF-8 sequence at a time through DecodeRune, moving on by the length it
 * reports. A negative code point marks an invalid byte: it counts as ordinary text when trimming
 * or splitting, and Quote writes it as a hex escape. The remaining helpers compare or replace
 * plain bytes.
 */
#include "common/strings.h"

#include <cstdint>
#include <cstdio>

#include "common/utf8.h"

namespace plovex {
namespace {

// Decodes one UTF-8 unit at s[i]: the code point (negative for an invalid byte) and
// its length in *len.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  utf8::Rune r = utf8::Decode(s, i);
  *len = r.length;
  return r.code_point;
}

bool IsSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of spaces from U+2000 to U+200A. Negative values for invalid bytes also end
      // up here and give false.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Runes shown as \u escapes by Quote: C1 controls and invisible format runes.
bool IsUnprintable(int32_t r) {
  // The last range adds the private use area, U+E000 to U+F8FF.
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF);
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, start, &len);
    if (r < 0 || !IsSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t begin = end - 1;
    // Bytes of the form 10xxxxxx continue a sequence. For U+3000 (E3 80 80) this steps back twice
    // and stops at E3. It does not go below start, so the front that is already trimmed stays out.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    size_t len;
    int32_t r = DecodeRune(s, begin, &len);
    // The decoded sequence must end exactly at end. If it does not, the tail is malformed and is
    // kept as text.
    if (r < 0 || begin + len != end) break;
    if (!IsSpace(r)) break;
    end = begin;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> words;
  // npos in word_start means that no word is open.
  size_t i = 0, word_start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    bool space = r >= 0 && IsSpace(r);
    if (space && word_start != std::string_view::npos) {
      words.emplace_back(s.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (word_start != std::string_view::npos) words.emplace_back(s.substr(word_start));
  return words;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      // Uses the raw byte, since r is negative here: 0xFF becomes \xff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == 0x7F) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
      }
    } else if (IsUnprintable(r)) {
      // Every code point that IsUnprintable accepts fits in four hex digits.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  // substr shortens the count to what is there, so a text shorter than the prefix simply compares
  // unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: without it the subtraction would wrap around and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Keeps empty pieces and returns at least one: "a,,b," gives "a", "", "b", "". After a trailing
// separator start equals the size, which substr still accepts.
std::vector<std::string> SplitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Makes one pass over the input, so the & of an inserted entity is not escaped again. Text that is
// already escaped does change: "&lt;" becomes "&amp;lt;".
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace plovex
