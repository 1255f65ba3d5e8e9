// The cloud fleet service's answer to an enrollment.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fleet/cloud_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)plovex::fleet::DecodeEnrollAnswer(body);
  return 0;
}
