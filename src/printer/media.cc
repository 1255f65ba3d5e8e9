// PWG media names: their sizes, readable labels and the match of a requested size.

#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/strings.h"
#include "printer/ipp_client.h"

namespace plovex::printer {
namespace {

// Common names a job may give, with the PWG name each stands for.
constexpr std::pair<std::string_view, std::string_view> kCommonNames[] = {
    {"letter", "na_letter_8.5x11in"}, {"legal", "na_legal_8.5x14in"}, {"a5", "iso_a5_148x210mm"},
    {"a6", "iso_a6_105x148mm"},       {"4x6", "na_index-4x6_4x6in"},
};

// Millimetres rounded to two decimals.
double RoundMm(double mm) { return std::round(mm * 100) / 100; }

// A number of the size part ("8.5", "210"); false when it is not one.
bool ParseNumber(std::string_view text, double* out) {
  // An empty part, as the width in "x297mm", is no number.
  if (text.empty()) return false;
  // Admitting only digits and dots keeps strtod from accepting signs, exponents, hex or "inf".
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  *out = std::strtod(std::string(text).c_str(), nullptr);
  // Zero is refused too, so a described medium has positive sides.
  return *out > 0;
}

// "govt-letter" -> "Govt Letter".
std::string Words(std::string_view name) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (c == '-' || c == '_') {
      out.push_back(' ');
      start = true;
      continue;
    }
    // Only the first character after a separator is raised; a digit there uses up the word start
    // and stays as it is.
    out.push_back(start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    start = false;
  }
  return out;
}

// Changes ASCII letters only, independent of the locale; other bytes pass through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The prefix checks must come before Words, which would turn "number-10" into "Number 10" instead
// of "#10". The offsets 7 and 6 are the lengths of "number-" and "index-".
std::string Label(std::string_view klass, std::string_view name) {
  if (klass == "iso") return Upper(name);             // "A4", "DL", "C5"
  if (klass == "jis") return "JIS " + Upper(name);    // "JIS B5"
  if (klass == "na" && HasPrefix(name, "number-")) {  // "#10"
    return "#" + std::string(name.substr(7));
  }
  if (klass == "na" && HasPrefix(name, "index-")) return std::string(name.substr(6));  // "4x6"
  return Words(name);
}

}  // namespace

// Splits at the first and last underscore, so the middle part may hold more of them:
// "na_index-4x6_4x6in" gives "na", "index-4x6" and "4x6in".
std::optional<MediaInfo> DescribeMedia(std::string_view pwg_name) {
  const size_t first = pwg_name.find('_');
  const size_t last = pwg_name.rfind('_');
  // With a single underscore, as in "iso_a4", both searches find the same one and there is no size
  // part.
  if (first == std::string_view::npos || last == first) return std::nullopt;
  std::string_view klass = pwg_name.substr(0, first);
  std::string_view name = pwg_name.substr(first + 1, last - first - 1);
  std::string_view size = pwg_name.substr(last + 1);
  double scale = 0;
  if (HasSuffix(size, "mm")) {
    scale = 1;
  } else if (HasSuffix(size, "in")) {
    scale = 25.4;
  } else {
    return std::nullopt;
  }
  // Both units are two characters long, so one cut serves either.
  size.remove_suffix(2);
  const size_t x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  double w = 0, h = 0;
  if (!ParseNumber(size.substr(0, x), &w) || !ParseNumber(size.substr(x + 1), &h)) {
    return std::nullopt;
  }
  MediaInfo info;
  info.name = std::string(pwg_name);
  info.label = Label(klass, name);
  // Rounding comes after the conversion: 4.125 in is 104.775 mm and becomes 104.78.
  info.width_mm = RoundMm(w * scale);
  info.height_mm = RoundMm(h * scale);
  return info;
}

// Tries the full name first, then the label, then the common names, so an exact name wins over a
// looser match. The result is the queue's own spelling, not the caller's: "ISO_DL_110X220MM"
// returns "iso_dl_110x220mm".
std::optional<std::string> MatchMedia(std::string_view requested,
                                      const std::vector<std::string>& supported) {
  const std::string want = ToLowerAscii(TrimSpace(requested));
  if (want.empty()) return std::nullopt;
  for (const std::string& name : supported) {
    if (ToLowerAscii(name) == want) return name;
  }
  // Lets a job ask by what a user sees: "#10" finds "na_number-10_4.125x9.5in". Names that can't
  // be described have no label and are passed over.
  for (const std::string& name : supported) {
    auto info = DescribeMedia(name);
    if (info && ToLowerAscii(info->label) == want) return name;
  }
  for (const auto& [common, pwg] : kCommonNames) {
    if (want != common) continue;
    for (const std::string& name : supported) {
      if (name == pwg) return name;
    }
  }
  return std::nullopt;
}

}  // namespace plovex::printer
