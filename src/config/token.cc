/*
 * Makes tokens from random bytes, hashes them to hex with OpenSSL's SHA-256 and compares secrets
 * with its constant-time compare.
 */
#include "config/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/random.h"

namespace plovex::config {

Result<std::string> NewToken() { return RandomHex(32); }

std::string HashToken(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xba becomes "b", then "a".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so different sizes must be settled first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace plovex::config
