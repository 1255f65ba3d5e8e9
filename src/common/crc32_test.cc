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
  // Continued from any cut, and over every length and alignment (eight bytes are
  // taken at a time): the same as a byte at a time.
  std::string text;
  for (int i = 0; i < 300; i++) text.push_back(static_cast<char>(i * 37 + 11));
  auto bytewise = [](std::string_view data) {
    uint32_t crc = 0;
    for (char c : data) crc = Crc32(std::string_view(&c, 1), crc);
    return crc;
  };
  for (size_t cut = 0; cut <= text.size(); cut++) {
    EXPECT_EQ(Crc32(text.substr(cut), Crc32(text.substr(0, cut))), Crc32(text)) << cut;
    EXPECT_EQ(Crc32(std::string_view(text).substr(cut % 8, cut)),
              bytewise(std::string_view(text).substr(cut % 8, cut)))
        << cut;
  }
}

}  // namespace
}  // namespace plovex
