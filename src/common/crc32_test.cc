#include "common/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace plovex {
namespace {

TEST(Crc32Test, KnownValuesAndContinuation) {
  // The standard check value, and values any zlib gives.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32(std::string(1, '\0')), 0xD202EF8Du);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  const std::string text = "plovex-jobs-journal 1 00000000 0\n";
  for (size_t cut = 0; cut <= text.size(); cut++) {
    EXPECT_EQ(Crc32(text.substr(cut), Crc32(text.substr(0, cut))), Crc32(text)) << cut;
  }
}

}  // namespace
}  // namespace plovex
