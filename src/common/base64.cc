#include "common/base64.h"

#include <array>
#include <cstdint>

#include "common/large_buffer.h"

namespace plovex {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, kPad for '=', kSkip for line breaks, kBad otherwise.
constexpr uint8_t kPad = 64, kSkip = 65, kBad = 66;

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  t['='] = kPad;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = MakeTable();

Status Illegal(size_t at) {
  return Status::Error("illegal base64 data at input byte " + std::to_string(at),
                       Code::kInvalidArgument);
}

// Walks `text` group by group; writes the decoded bytes to `out` when it is not null
// (room for text.size() / 4 * 3 + 3 bytes). Returns the number of decoded bytes.
Result<size_t> Decode(std::string_view text, char* out) {
  size_t count = 0;
  uint8_t group[4];
  size_t positions[4];
  int n = 0;
  bool ended = false;  // a group with padding was completed: only line breaks may follow
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    // Whole groups of four alphabet characters, the bulk of any text, in one step.
    while (n == 0 && !ended && i + 4 <= text.size()) {
      const uint8_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]],
                    d = kTable[in[i + 3]];
      if ((a | b | c | d) >= 64) break;  // padding, a line break or a bad character
      if (out) {
        const uint32_t bits = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
        out[count] = static_cast<char>(bits >> 16);
        out[count + 1] = static_cast<char>((bits >> 8) & 0xff);
        out[count + 2] = static_cast<char>(bits & 0xff);
      }
      count += 3;
      i += 4;
    }
    if (i >= text.size()) break;
    uint8_t v = kTable[in[i]];
    if (v == kSkip) continue;
    if (v == kBad || ended) return Illegal(i);
    group[n] = v;
    positions[n] = i;
    ++n;
    if (n < 4) continue;
    n = 0;
    // Padding may only take the last one or two places.
    int pads = (group[3] == kPad) + (group[2] == kPad);
    if (group[0] == kPad) return Illegal(positions[0]);
    if (group[1] == kPad) return Illegal(positions[1]);
    if (group[2] == kPad && group[3] != kPad) return Illegal(positions[2]);
    uint32_t bits = (uint32_t{group[0]} << 18) | (uint32_t{group[1]} << 12) |
                    (uint32_t{group[2] == kPad ? 0u : group[2]} << 6) |
                    uint32_t{group[3] == kPad ? 0u : group[3]};
    int bytes = 3 - pads;
    if (out) {
      out[count] = static_cast<char>(bits >> 16);
      if (bytes > 1) out[count + 1] = static_cast<char>((bits >> 8) & 0xff);
      if (bytes > 2) out[count + 2] = static_cast<char>(bits & 0xff);
    }
    count += static_cast<size_t>(bytes);
    if (pads > 0) ended = true;
  }
  if (n != 0) return Illegal(text.size());
  return count;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t b = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                 uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    out.push_back(kAlphabet[b >> 18]);
    out.push_back(kAlphabet[(b >> 12) & 63]);
    out.push_back(kAlphabet[(b >> 6) & 63]);
    out.push_back(kAlphabet[b & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t b = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) b |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[b >> 18]);
    out.push_back(kAlphabet[(b >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(b >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  const size_t room = text.size() / 4 * 3 + 3;  // what Decode may write
  std::string out;
  ReserveLarge(&out, room);
  out.resize(room);
  auto n = Decode(text, out.data());
  if (!n.ok()) return n.status();
  out.resize(*n);
  return out;
}

Result<size_t> DecodedBase64Size(std::string_view text) { return Decode(text, nullptr); }

}  // namespace plovex
