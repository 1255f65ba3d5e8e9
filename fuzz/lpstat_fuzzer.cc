// The parse of "lpstat -p -d" output (printer listing).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz/fuzz_check.h"
#include "printer/cups_system.h"
#include "printer/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<plovex::printer::Info> printers = plovex::printer::ParseLpstatOutput(text);
  for (const auto& p : printers) FUZZ_CHECK(!p.id.empty());
  // The listing's JSON form is built from every parsed record.
  (void)plovex::json::EncodeBody(plovex::printer::InfosToJson(printers));
  return 0;
}
