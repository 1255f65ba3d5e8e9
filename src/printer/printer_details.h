#pragma once
// The answer of "GET /v1/printers/{id}": one printer of the listing with what the
// printing system says about it.
//
// The entry is the listing's (InfoToJson) for the printer whose id equals `id`
// exactly. When the scheduler answers over IPP, its state members are read afresh and
// it gains:
//   "media": [{"name": PWG name, "label", "widthMm", "heightMm"}] (DescribeMedia;
//            names without a size are left out), "defaultMedia", "colorSupported",
//   "duplexSupported", "documentFormats" (MIME types).
// When it does not answer, the entry is the listing's alone.
//
// Errors: the listing's own error unchanged; kNotFound "printer not found".
// Thread safety: as Cached; blocks on the listing and on IPP: call it on a worker
// thread.

#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "common/status.h"
#include "printer/cache.h"
#include "printer/ipp_client.h"

namespace plovex::printer {

inline constexpr std::string_view kPrinterNotFound = "printer not found";

// `ipp` may be null (no details).
Result<json::Value> DescribePrinter(Cached& cache, IppClient* ipp, const Context& ctx,
                                    std::string_view id);

// The entry of `info` with the details of `attrs` (pure).
json::Value PrinterDetailsJson(const Info& info, const PrinterAttributes* attrs);

}  // namespace plovex::printer
