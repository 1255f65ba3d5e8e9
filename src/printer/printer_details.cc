/*
 * Finds one printer in the cached listing and adds live attributes when IPP supplies them.
 * DescribePrinter does the lookup and the query, and PrinterDetailsJson merges the two without any
 * I/O. Only a listing error or an unknown id fails the call.
 */
#include "printer/printer_details.h"

namespace plovex::printer {

json::Value PrinterDetailsJson(const Info& info, const PrinterAttributes* attrs) {
  if (attrs == nullptr) return InfoToJson(info);
  // Works on a copy, so the caller's record keeps the listed state.
  Info fresh = info;
  fresh.state = attrs->state;
  fresh.state_reasons = attrs->state_reasons;
  fresh.accepting = attrs->accepting;
  json::Value v = InfoToJson(fresh);
  json::Value media = json::Value::array();
  for (const std::string& name : attrs->media) {
    auto described = DescribeMedia(name);
    if (!described) continue;
    json::Value m = json::Value::object();
    m["name"] = described->name;
    m["label"] = described->label;
    m["widthMm"] = described->width_mm;
    m["heightMm"] = described->height_mm;
    media.push_back(std::move(m));
  }
  v["media"] = std::move(media);
  v["defaultMedia"] = attrs->default_media;
  v["colorSupported"] = attrs->color_supported;
  v["duplexSupported"] = attrs->duplex_supported;
  json::Value formats = json::Value::array();
  for (const std::string& f : attrs->document_formats) formats.push_back(f);
  v["documentFormats"] = std::move(formats);
  return v;
}

Result<json::Value> DescribePrinter(Cached& cache, IppClient* ipp, const Context& ctx,
                                    std::string_view id) {
  Result<std::vector<Info>> listed = cache.List(ctx);
  if (!listed.ok()) return listed.status();
  for (const Info& info : *listed) {
    if (info.id != id) continue;
    // A finished context skips the IPP query but still returns the listed entry.
    if (ipp == nullptr || ctx.Done()) return PrinterDetailsJson(info, nullptr);
    Result<PrinterAttributes> attrs = ipp->GetPrinter(info.id);
    // An IPP failure is dropped on purpose: null selects the plain listing entry.
    return PrinterDetailsJson(info, attrs.ok() ? &*attrs : nullptr);
  }
  return Status::Error(std::string(kPrinterNotFound), Code::kNotFound);
}

}  // namespace plovex::printer
