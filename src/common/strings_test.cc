/*
 * Compares the text helpers with fixed tables of inputs and expected results. Non-ASCII characters
 * are spelled as byte escapes, which also allows invalid UTF-8 such as a lone 0xFF. Those cases
 * pin down that malformed bytes are kept or escaped, not dropped.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

namespace plovex {
namespace {

TEST(StringsTest, TrimSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},                      // U+0085, U+00A0, U+3000
      {"\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8", "x"},              // U+2000, U+200A, U+2028
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not space
      {" \xFF ", "\xFF"},                                          // invalid byte stops trimming
      {"\xC3\xA9 ", "\xC3\xA9"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"a", {"a"}},
      {"  a  b\n\nc\t", {"a", "b", "c"}},
      {"x\xC2\xA0y\xE3\x80\x80z", {"x", "y", "z"}},  // U+00A0, U+3000
      {"\xFF \xC3\xA9", {"\xFF", "\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

// The expected texts are escaped once more for C++: "\\x01" in the source stands for the four
// characters \x01. Printable non-ASCII text must come through unescaped.
TEST(StringsTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"lpstat", "\"lpstat\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", "\"\\xff\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(StringsTest, Helpers) {
  EXPECT_TRUE(HasPrefix("Bearer x", "Bearer "));
  EXPECT_FALSE(HasPrefix("Bear", "Bearer "));
  EXPECT_TRUE(HasSuffix("agent.log", ".log"));
  // The text is shorter than the suffix, which tests the size check.
  EXPECT_FALSE(HasSuffix("g", ".log"));
  EXPECT_EQ(SplitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  // An empty text gives one empty piece, whereas Fields gives none.
  EXPECT_EQ(SplitString("", ','), (std::vector<std::string>{""}));
  // C3 89 is an upper-case letter outside ASCII and must stay unchanged.
  EXPECT_EQ(ToLowerAscii("HeLLo \xC3\x89"), "hello \xC3\x89");
}

TEST(XmlEscapeTest, EscapesMarkup) {
  EXPECT_EQ(XmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

}  // namespace
}  // namespace plovex
