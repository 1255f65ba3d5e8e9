#include "events/printer_watch.h"

namespace plovex::events {

PrinterWatch::Changes PrinterWatch::Update(const Result<std::vector<printer::Info>>& listing) {
  Changes changes;
  if (!listing.ok()) {
    if (!listing.status().Is(Code::kUnavailable)) return changes;
    MutexLock lock(&mu_);
    if (!away_) {
      away_ = true;
      changes.away = true;
      changes.error = listing.status().message();
    }
    first_ = true;
    return changes;
  }
  std::map<std::string, Seen> now;
  for (const printer::Info& info : *listing) now[info.id] = Seen{info.state, info.state_reasons};
  MutexLock lock(&mu_);
  if (away_) {
    away_ = false;
    changes.back = true;
  }
  if (!first_) {
    for (const printer::Info& info : *listing) {
      auto it = last_.find(info.id);
      if (it == last_.end() || it->second != now[info.id]) changes.printers.push_back(info);
    }
  }
  first_ = false;
  last_ = std::move(now);
  return changes;
}

}  // namespace plovex::events
