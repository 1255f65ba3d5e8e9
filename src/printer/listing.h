#pragma once
// The printer listing as the listing endpoint ("GET /printers", "GET /v1/printers")
// asks for it, from the cache; the agent checks access, maps a failure to its status
// code and writes the answer.
//
// `refresh_param` is the first value of the query parameter "refresh" (nullopt when
// absent). Exactly "1" forces a listing (Cached::Fresh); anything else reads the
// cache (Cached::List). Failure: the listing's error, its text unchanged (for example
// "lpstat: exec: ...").
//
// Thread safety: as Cached; blocks while a listing runs, so call it on a worker thread.

#include <optional>
#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "printer/cache.h"

namespace plovex::printer {

Result<std::vector<Info>> ListPrinters(Cached& cache, const Context& ctx,
                                       std::optional<std::string_view> refresh_param);

// {"printers": [...]} for a list (an empty array, never null, when there are no
// printers).
json::Value PrintersBody(const std::vector<Info>& printers);

}  // namespace plovex::printer
