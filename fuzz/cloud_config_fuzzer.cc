// The cloud fleet service's configuration document; a decoded document is also put
// into the agent's own JSON form, as the fleet endpoint does.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fleet/cloud_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto config = plovex::fleet::DecodeConfigurationAnswer(body);
  if (config.ok()) (void)plovex::json::EncodeBody(plovex::fleet::ToJson(*config));
  return 0;
}
