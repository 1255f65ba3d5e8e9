#include "printer/printer.h"

namespace plovex::printer {

bool IsContentType(std::string_view type) {
  for (std::string_view t : kContentTypes) {
    if (t == type) return true;
  }
  return false;
}

Info DiscoveredInfo(const std::string& queue) {
  Info info;
  info.ID = queue;
  info.Name = queue;
  info.ContentTypes.assign(std::begin(kContentTypes), std::end(kContentTypes));
  info.MediaSizes.assign(std::begin(kMediaSizes), std::end(kMediaSizes));
  return info;
}

json::Value InfoToJson(const Info& info) {
  json::Value v = json::Value::object();
  v["id"] = info.ID;
  v["name"] = info.Name;
  if (!info.ShareName.empty()) v["shareName"] = info.ShareName;
  v["isDefault"] = info.IsDefault;
  if (info.IsRaw) v["isRaw"] = true;
  v["contentTypes"] = json::Value::array();
  for (const auto& t : info.ContentTypes) v["contentTypes"].push_back(t);
  v["mediaSizes"] = json::Value::array();
  for (const auto& m : info.MediaSizes) v["mediaSizes"].push_back(m);
  if (!info.state.empty()) {
    v["state"] = info.state;
    v["stateReasons"] = json::Value::array();
    for (const auto& r : info.state_reasons) v["stateReasons"].push_back(r);
    v["accepting"] = info.accepting;
  }
  return v;
}

json::Value InfosToJson(const std::vector<Info>& infos) {
  json::Value list = json::Value::array();
  for (const auto& info : infos) list.push_back(InfoToJson(info));
  return list;
}

}  // namespace plovex::printer
