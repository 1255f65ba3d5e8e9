// The strict Base64 decoder: decoding never fails unexpectedly, the size check agrees
// with the decoder, and what is decoded encodes and decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  plovex::Result<std::string> decoded = plovex::DecodeBase64(text);
  plovex::Result<size_t> decoded_size = plovex::DecodedBase64Size(text);
  FUZZ_CHECK(decoded.ok() == decoded_size.ok());
  if (decoded.ok()) {
    FUZZ_CHECK(decoded->size() == *decoded_size);
    plovex::Result<std::string> again = plovex::DecodeBase64(plovex::EncodeBase64(*decoded));
    FUZZ_CHECK(again.ok() && *again == *decoded);
  } else {
    FUZZ_CHECK(decoded.status().message() == decoded_size.status().message());
  }
  // Any bytes survive a round trip.
  plovex::Result<std::string> round = plovex::DecodeBase64(plovex::EncodeBase64(text));
  FUZZ_CHECK(round.ok() && *round == text);
  return 0;
}
