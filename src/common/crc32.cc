#include "common/crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace plovex {
namespace {

// Slicing by 8: kTables[0] is the byte-at-a-time table; kTables[k][b] is the CRC of
// byte b followed by k zero bytes, so eight bytes are folded in with eight lookups.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; k++) {
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t Crc32(std::string_view data, uint32_t crc) {
  crc = ~crc;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  if constexpr (std::endian::native == std::endian::little) {
    for (; n >= 8; p += 8, n -= 8) {
      uint32_t one;
      uint32_t two;
      std::memcpy(&one, p, 4);
      std::memcpy(&two, p + 4, 4);
      one ^= crc;
      crc = kTables[7][one & 0xFF] ^ kTables[6][(one >> 8) & 0xFF] ^
            kTables[5][(one >> 16) & 0xFF] ^ kTables[4][one >> 24] ^ kTables[3][two & 0xFF] ^
            kTables[2][(two >> 8) & 0xFF] ^ kTables[1][(two >> 16) & 0xFF] ^ kTables[0][two >> 24];
    }
  }
  for (; n > 0; p++, n--) crc = kTables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace plovex
