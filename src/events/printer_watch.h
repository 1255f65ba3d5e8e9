#pragma once
// PrinterWatch: which printers changed state between two printer listings.
//
// Update(listing) remembers each printer's state and state reasons and returns the
// printers of `listing` whose state or reasons differ from those of the listing
// before (a printer that was not in it counts as changed). The first listing only
// sets what later ones are compared with: it returns nothing. A printer that left
// the listing is forgotten.
//
// Thread safety: every member may be called from any thread.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "printer/printer.h"

namespace plovex::events {

class PrinterWatch {
 public:
  std::vector<printer::Info> Update(const std::vector<printer::Info>& listing) LOCKS_EXCLUDED(mu_);

 private:
  using Seen = std::pair<std::string, std::vector<std::string>>;  // state, reasons
  Mutex mu_;
  bool first_ GUARDED_BY(mu_) = true;
  std::map<std::string, Seen> last_ GUARDED_BY(mu_);  // by printer id
};

}  // namespace plovex::events
