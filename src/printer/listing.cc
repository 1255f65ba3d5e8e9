#include "printer/listing.h"

namespace plovex::printer {

json::Value PrintersBody(const std::vector<Info>& printers) {
  json::Value body = json::Value::object();
  body["printers"] = InfosToJson(printers);
  return body;
}

ListingAnswer ListPrinters(Cached& cache, const Context& ctx,
                           std::optional<std::string_view> refresh_param) {
  Result<std::vector<Info>> listed =
      refresh_param && *refresh_param == "1" ? cache.Fresh(ctx) : cache.List(ctx);
  ListingAnswer answer;
  if (!listed.ok()) {
    answer.status = kListingErrorStatus;
    answer.body = json::Value::object();
    answer.body["message"] = listed.status().message();
    return answer;
  }
  answer.body = PrintersBody(*listed);
  return answer;
}

}  // namespace plovex::printer
