#pragma once
// PrinterWatch: which printers changed state between two printer listings, and when
// the printing system went away or came back.
//
// Update(listing) remembers each printer's state and state reasons and returns the
// printers of `listing` whose state or reasons differ from those of the listing
// before (a printer that was not in it counts as changed). The first listing only
// sets what later ones are compared with: it returns nothing. A printer that left
// the listing is forgotten.
//
// A listing that failed because the printing system is not running (code
// kUnavailable) reports `away` with its error once, until a listing succeeds again:
// that one reports `back` and, like a first listing, only sets what later ones are
// compared with (readers read the printers afresh; no printer is reported for it).
// Other failures report nothing.
//
// Thread safety: every member may be called from any thread.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "printer/printer.h"

namespace plovex::events {

class PrinterWatch {
 public:
  struct Changes {
    std::vector<printer::Info> printers;  // changed printers
    bool away = false;                    // the printing system went away: `error` says why
    bool back = false;                    // the printing system is back
    std::string error;
  };
  Changes Update(const Result<std::vector<printer::Info>>& listing) LOCKS_EXCLUDED(mu_);

 private:
  using Seen = std::pair<std::string, std::vector<std::string>>;  // state, reasons
  Mutex mu_;
  bool first_ GUARDED_BY(mu_) = true;
  bool away_ GUARDED_BY(mu_) = false;
  std::map<std::string, Seen> last_ GUARDED_BY(mu_);  // by printer id
};

}  // namespace plovex::events
