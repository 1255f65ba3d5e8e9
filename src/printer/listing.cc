/*
 * Turns the refresh parameter into a choice between a forced listing and a cache read, and wraps
 * the printers in the endpoint's JSON body.
 */
#include "printer/listing.h"

namespace plovex::printer {

json::Value PrintersBody(const std::vector<Info>& printers) {
  json::Value body = json::Value::object();
  body["printers"] = InfosToJson(printers);
  return body;
}

Result<std::vector<Info>> ListPrinters(Cached& cache, const Context& ctx,
                                       std::optional<std::string_view> refresh_param) {
  return refresh_param && *refresh_param == "1" ? cache.Fresh(ctx) : cache.List(ctx);
}

}  // namespace plovex::printer
