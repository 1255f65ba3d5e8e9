#pragma once
// CRC-32 (IEEE 802.3, the zlib and PNG checksum; reflected polynomial 0xEDB88320,
// initial value and final xor 0xFFFFFFFF).
//
// Thread safety: pure function.

#include <cstdint>
#include <string_view>

namespace plovex {

// The CRC-32 of `data`; with `crc`, of the bytes that gave `crc` followed by `data`
// (Crc32(b, Crc32(a)) == Crc32(a + b)).
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

}  // namespace plovex
