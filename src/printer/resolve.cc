/*
 * Finds the printer a free-text name means, using Unicode case rules and tolerating invalid UTF-8.
 * ResolvePrinterName goes from strict to loose: equal text, equal text ignoring case, then
 * containment. EqualFold and ToLowerUnicode walk the text through Decode and map each unit with
 * Lookup.
 */
#include "printer/resolve.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/strings.h"
#include "common/utf8.h"

namespace plovex::printer {
namespace {

struct CaseMapping {
  uint32_t from;
  uint32_t to;
};

#include "printer/unicode_case_table.inc"

// Binary search, so `table` must be sorted by `from`. A code point without an entry maps to
// itself.
template <size_t N>
uint32_t Lookup(const CaseMapping (&table)[N], uint32_t cp) {
  const CaseMapping* it =
      std::lower_bound(std::begin(table), std::end(table), cp,
                       [](const CaseMapping& m, uint32_t c) { return m.from < c; });
  return it != std::end(table) && it->from == cp ? it->to : cp;
}

// Decodes the UTF-8 unit at s[*i] and advances *i. An invalid byte decodes to
// itself with the marker bit set, so it never equals a real code point.
constexpr uint32_t kInvalidByte = 0x80000000u;
uint32_t Decode(std::string_view s, size_t* i) {
  utf8::Rune r = utf8::Decode(s, *i);
  // Advances one byte only, so decoding resumes at the next byte: 0xFF becomes 0x800000FF and
  // Encode later writes 0xFF back.
  if (r.code_point == utf8::kInvalid) return kInvalidByte | static_cast<unsigned char>(s[(*i)++]);
  *i += r.length;
  return static_cast<uint32_t>(r.code_point);
}

// Writes a unit decoded by Decode back.
void Encode(uint32_t cp, std::string* out) {
  if (cp & kInvalidByte) {
    out->push_back(static_cast<char>(cp & 0xFF));
  } else {
    utf8::Append(cp, out);
  }
}

// One side contains the other (both non-empty is the caller's business).
bool Overlaps(const std::string& a, const std::string& b) {
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

}  // namespace

// Compares unit by unit, so a letter never equals a pair of letters. Byte lengths may differ,
// which is why each side has its own index.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = Decode(a, &i);
    uint32_t y = Decode(b, &j);
    if (x != y && Lookup(kSimpleFolding, x) != Lookup(kSimpleFolding, y)) return false;
  }
  // Both sides must be used up, or "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = Decode(s, &i);
    Encode((cp & kInvalidByte) ? cp : Lookup(kSimpleLower, cp), &out);
  }
  return out;
}

std::optional<std::string> ResolvePrinterName(std::string_view wanted_text,
                                              const std::vector<Info>& printers) {
  const std::string wanted = TrimSpace(wanted_text);
  if (wanted.empty() || printers.empty()) return std::nullopt;

  // A full pass over the printers precedes each looser one, so an exact match late in the list
  // beats a case-insensitive one early in it.
  for (const Info& p : printers) {
    if (p.id == wanted || p.name == wanted || p.share_name == wanted) return p.id;
  }
  for (const Info& p : printers) {
    if (EqualFold(p.id, wanted) || EqualFold(p.name, wanted) || EqualFold(p.share_name, wanted)) {
      return p.id;
    }
  }
  const std::string lower = ToLowerUnicode(wanted);
  const Info* found = nullptr;
  int candidates = 0;
  for (const Info& p : printers) {
    const std::string name = ToLowerUnicode(p.name);
    const std::string share = ToLowerUnicode(p.share_name);
    // The empty checks are needed because an empty string is found in any text and would make
    // every unshared printer a candidate.
    bool candidate =
        (!name.empty() && Overlaps(lower, name)) || (!share.empty() && Overlaps(lower, share));
    if (candidate) {
      found = &p;
      ++candidates;
    }
  }
  // Containment counts only when one printer fits: "office" finds "Office A" alone, but gives
  // nothing when "Office B" exists too.
  if (candidates == 1) return found->id;
  return std::nullopt;
}

}  // namespace plovex::printer
