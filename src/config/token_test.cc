/*
 * Checks hashes against known SHA-256 values, the form of new tokens, and comparison of equal,
 * differing and empty texts.
 */
#include "config/token.h"

#include <gtest/gtest.h>

namespace plovex::config {
namespace {

TEST(TokenTest, HashTokenIsLowercaseHexSha256) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TokenTest, NewTokenIs64LowercaseHex) {
  Result<std::string> a = NewToken();
  Result<std::string> b = NewToken();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(TokenTest, ConstantTimeEqual) {
  // The last case passes its length, 3, because a plain literal would end at the zero byte and
  // equal "a".
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "abcd", false}, {"", "a", false},     {std::string_view("a\0b", 3), "a", false},
  };
  // Printing both texts identifies the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace plovex::config
