/*
 * Turns bytes from the operating system's random source into decimal or hexadecimal text. Both
 * public functions fetch all their bytes through one helper before they encode any, so a failing
 * source gives an error and no partial text. A count of zero or less gives an empty text without
 * asking the source.
 */
#include "common/random.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#ifdef __APPLE__
#include <sys/random.h>
#include <unistd.h>
#else
#include <sys/random.h>
#endif

#include "common/file_util.h"

namespace plovex {
namespace {

Status RandomBytes(uint8_t* out, size_t n) {
#ifdef __APPLE__
  // getentropy fills at most 256 bytes per call.
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min<size_t>(256, n - done);
    if (getentropy(out + done, chunk) != 0) {
      return Status::Error("random: getentropy: " + ErrnoText(errno));
    }
    done += chunk;
  }
  return Status::OK();
#else
  size_t done = 0;
  while (done < n) {
    // One call may deliver fewer bytes than asked, so the loop continues from done until n are
    // filled.
    ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::Error("random: getrandom: " + ErrnoText(errno));
    }
    done += static_cast<size_t>(got);
  }
  return Status::OK();
#endif
}

}  // namespace

Result<std::string> RandomDigits(int n) {
  if (n <= 0) return std::string();
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  Status s = RandomBytes(bytes.data(), bytes.size());
  if (!s.ok()) return s;
  std::string out;
  out.reserve(bytes.size());
  // A byte of 253 gives '3'.
  for (uint8_t b : bytes) out += static_cast<char>('0' + b % 10);
  return out;
}

Result<std::string> RandomHex(int n) {
  if (n <= 0) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  Status s = RandomBytes(bytes.data(), bytes.size());
  if (!s.ok()) return s;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace plovex
