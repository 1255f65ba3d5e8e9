/*
 * Checks the length and alphabet of the random texts, then looks for repeats and missing digits.
 * The last two rest on chance, with odds of a false failure too small to matter.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace plovex {
namespace {

TEST(RandomTest, Shapes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> digits = RandomDigits(6);
    ASSERT_TRUE(digits.ok());
    EXPECT_TRUE(std::regex_match(*digits, std::regex("[0-9]{6}"))) << *digits;
    Result<std::string> hex = RandomHex(32);
    ASSERT_TRUE(hex.ok());
    EXPECT_TRUE(std::regex_match(*hex, std::regex("[0-9a-f]{64}"))) << *hex;
    seen.insert(*hex);
  }
  // Each text carries 256 random bits, so a repeat among 20 points to a broken source.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(RandomHex(16)->size(), 32u);
  EXPECT_EQ(RandomDigits(0)->size(), 0u);
  // Many bytes at once (more than one getentropy block).
  EXPECT_EQ(RandomHex(1000)->size(), 2000u);
}

TEST(RandomTest, DigitsCoverAllValues) {
  std::set<char> digits;
  Result<std::string> many = RandomDigits(2000);
  ASSERT_TRUE(many.ok());
  for (char c : *many) digits.insert(c);
  // Among 2000 digits, each value is expected about 200 times.
  EXPECT_EQ(digits.size(), 10u);
}

}  // namespace
}  // namespace plovex
