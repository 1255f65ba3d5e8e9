#include "printer/printer.h"

#include "common/strings.h"
#include "printer/words.h"

namespace plovex::printer {

bool IsContentType(std::string_view type) {
  for (std::string_view t : kContentTypes) {
    if (t == type) return true;
  }
  return false;
}

Info DiscoveredInfo(const std::string& queue) {
  Info info;
  info.id = queue;
  info.name = queue;
  info.content_types.assign(std::begin(kContentTypes), std::end(kContentTypes));
  info.media_sizes.assign(std::begin(kMediaSizes), std::end(kMediaSizes));
  return info;
}

const Info* FindPrinter(const std::vector<Info>& printers, std::string_view id) {
  for (const Info& info : printers) {
    if (id.empty() ? info.is_default : ToLowerAscii(info.id) == ToLowerAscii(id)) return &info;
  }
  return nullptr;
}

json::Value InfoToJson(const Info& info) {
  json::Value v = json::Value::object();
  v["id"] = info.id;
  v["name"] = info.name;
  if (!info.share_name.empty()) v["shareName"] = info.share_name;
  v["isDefault"] = info.is_default;
  if (info.is_raw) v["isRaw"] = true;
  v["contentTypes"] = json::Value::array();
  for (const auto& t : info.content_types) v["contentTypes"].push_back(t);
  v["mediaSizes"] = json::Value::array();
  for (const auto& m : info.media_sizes) v["mediaSizes"].push_back(m);
  if (!info.state.empty()) {
    v["state"] = info.state;
    v["stateReasons"] = json::Value::array();
    for (const auto& r : info.state_reasons) v["stateReasons"].push_back(r);
    v["accepting"] = info.accepting;
  }
  if (auto words = WordsOf(info)) v["words"] = ToJson(*words);
  return v;
}

json::Value InfosToJson(const std::vector<Info>& infos) {
  json::Value list = json::Value::array();
  for (const auto& info : infos) list.push_back(InfoToJson(info));
  return list;
}

}  // namespace plovex::printer
