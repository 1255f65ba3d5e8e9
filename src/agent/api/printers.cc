// GET /printers and GET /v1/printers: the printer listing; GET /v1/printers/{id}: one
// printer with what the printing system tells of it.

#include <chrono>
#include <optional>

#include "agent/api/api.h"
#include "agent/respond.h"
#include "printer/listing.h"
#include "printer/printer_details.h"

namespace plovex::agent::api {
namespace {

// How long a request waits for a printer listing; the listing itself stops once
// nobody waits for it.
constexpr auto kRequestListingTimeout = std::chrono::seconds(15);

}  // namespace

void AddPrinterRoutes(RouteTable& routes, const Services& services) {
  auto list = [printers = services.printers, lifetime = services.lifetime](http::Request& req,
                                                                           http::Response& res) {
    std::optional<std::string_view> refresh;
    std::string value = req.QueryValue("refresh");
    if (!value.empty()) refresh = value;
    auto listed = printer::ListPrinters(
        *printers, Context::WithTimeout(lifetime, kRequestListingTimeout), refresh);
    if (!listed.ok()) return WriteError(res, 502, listed.status().message());
    WriteJson(res, 200, printer::PrintersBody(*listed));
  };
  // A listing may wait for lpstat: worker threads.
  for (const char* path : {"/printers", "/v1/printers"}) {
    routes.Add({.method = "GET", .pattern = path, .access = Access::kTokenOrLoopback, .fn = list});
  }
  // Reads the listing and asks the printing system over IPP.
  routes.Add({.method = "GET",
              .pattern = "/v1/printers/{id}",
              .access = Access::kTokenOrLoopback,
              .fn = [printers = services.printers, ipp = services.ipp,
                     lifetime = services.lifetime](http::Request& req, http::Response& res) {
                auto answer = printer::DescribePrinter(
                    *printers, ipp, Context::WithTimeout(lifetime, kRequestListingTimeout),
                    req.PathValue("id"));
                if (!answer.ok()) {
                  return WriteError(res, answer.status().Is(Code::kNotFound) ? 404 : 502,
                                    answer.status().message());
                }
                WriteJson(res, 200, *answer);
              }});
}

}  // namespace plovex::agent::api
