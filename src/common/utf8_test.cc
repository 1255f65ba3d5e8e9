#include "common/utf8.h"

#include <gtest/gtest.h>

namespace plovex::utf8 {
namespace {

// The last case has sixteen ASCII bytes, two full words for IsValid, before the bad byte.
TEST(Utf8Test, InvalidBytesAreReplacedOneByOne) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF", "a\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},                                                    // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                    // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                    // surrogate
      {"\xF4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // > U+10FFFF
      {"0123456789abcdef\x80", "0123456789abcdef\xEF\xBF\xBD"},  // after an ASCII run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValid(c.in), c.want) << c.in;
    EXPECT_EQ(IsValid(c.in), c.in == c.want) << c.in;
  }
}

TEST(Utf8Test, DecodeAndAppendRoundTrip) {
  // Values on both sides of each change in encoded length, around the surrogate gap and at the
  // upper limit.
  for (uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu,
                      0x10000u, 0x10FFFFu}) {
    std::string s;
    Append(cp, &s);
    Rune r = Decode(s, 0);
    EXPECT_EQ(r.code_point, static_cast<int32_t>(cp)) << cp;
    EXPECT_EQ(r.length, s.size()) << cp;
  }
  // A truncated three-byte sequence consumes one byte, not two.
  EXPECT_EQ(Decode("\xE2\x82", 0).code_point, kInvalid);
  EXPECT_EQ(Decode("\xE2\x82", 0).length, 1u);
}

TEST(Utf8Test, PrefixNeverCutsACharacter) {
  const struct {
    std::string_view in;
    size_t n;
    std::string_view want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},          // é cut after its first byte
      {"a\xC3\xA9", 3, "a\xC3\xA9"},  // whole
      {"\xF0\x9F\x98\x80x", 3, ""},   // a four-byte character cut
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"ab", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Prefix(c.in, c.n), c.want) << c.in << " " << c.n;
}

}  // namespace
}  // namespace plovex::utf8
