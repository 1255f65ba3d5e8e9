// The "config.json" loader: any file text either fails with an error or gives a
// record that is written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "config/persistent_config.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using plovex::config::DecodePersistentConfig;
  using plovex::config::PersistentConfig;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  plovex::Result<PersistentConfig> config = DecodePersistentConfig(text, PersistentConfig{});
  if (!config.ok()) return 0;
  std::string file = plovex::json::EncodeFile(plovex::config::EncodePersistentConfig(*config));
  plovex::Result<PersistentConfig> again = DecodePersistentConfig(file, PersistentConfig{});
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *config);
  return 0;
}
