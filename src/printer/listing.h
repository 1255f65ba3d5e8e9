#pragma once
// The answer of the printer listing endpoint ("GET /printers", "GET /v1/printers"),
// built from the cache; the HTTP layer checks access and writes it.
//
// `refresh_param` is the first value of the query parameter "refresh" (nullopt when
// absent). Exactly "1" forces a listing (Cached::Fresh); anything else reads the
// cache (Cached::List). Success: 200 and {"printers": [...]} (an empty array, never
// null, when there are no printers). Failure: 502 and {"message": error text}, the
// text unchanged (for example "lpstat: exec: ...").
//
// Thread safety: as Cached; blocks while a listing runs, so call it on a worker thread.

#include <optional>
#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "printer/cache.h"

namespace plovex::printer {

inline constexpr int kListingErrorStatus = 502;

struct ListingAnswer {
  int status = 200;  // 200 or kListingErrorStatus
  json::Value body;  // {"printers": [...]} or {"message": "..."}
};

ListingAnswer ListPrinters(Cached& cache, const Context& ctx,
                           std::optional<std::string_view> refresh_param);

// {"printers": [...]} for a list.
json::Value PrintersBody(const std::vector<Info>& printers);

}  // namespace plovex::printer
