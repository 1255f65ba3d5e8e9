/*
 * Compares a listing with the stored map, then replaces that map, both under one lock.
 */
#include "events/printer_watch.h"

namespace plovex::events {

std::vector<printer::Info> PrinterWatch::Update(const std::vector<printer::Info>& listing) {
  std::map<std::string, Seen> now;
  // If an id occurs twice, its last entry is the one compared and remembered.
  for (const printer::Info& info : listing) now[info.id] = Seen{info.state, info.state_reasons};
  std::vector<printer::Info> changed;
  MutexLock lock(&mu_);
  if (!first_) {
    for (const printer::Info& info : listing) {
      auto it = last_.find(info.id);
      if (it == last_.end() || it->second != now[info.id]) changed.push_back(info);
    }
  }
  first_ = false;
  last_ = std::move(now);
  return changed;
}

}  // namespace plovex::events
