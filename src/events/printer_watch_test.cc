/*
 * Feeds one PrinterWatch a series of listings and checks the ids it reports for each, so what a
 * step expects depends on the listings before it.
 */
#include "events/printer_watch.h"

#include <gtest/gtest.h>

namespace plovex::events {
namespace {

printer::Info Printer(const std::string& id, const std::string& state,
                      std::vector<std::string> reasons = {}) {
  printer::Info info = printer::DiscoveredInfo(id);
  info.state = state;
  info.state_reasons = std::move(reasons);
  return info;
}

std::vector<std::string> Ids(const std::vector<printer::Info>& infos) {
  std::vector<std::string> ids;
  for (const auto& info : infos) ids.push_back(info.id);
  return ids;
}

TEST(PrinterWatch, ReportsChangesOfStateOrReasonsSinceTheListingBefore) {
  PrinterWatch watch;
  // The first listing is only the baseline: nothing is reported although both printers are new.
  EXPECT_TRUE(watch.Update({Printer("a", "idle"), Printer("b", "idle")}).empty());
  struct Step {
    std::vector<printer::Info> listing;
    std::vector<std::string> changed;
  } steps[] = {
      {{Printer("a", "idle"), Printer("b", "idle")}, {}},
      {{Printer("a", "processing"), Printer("b", "idle")}, {"a"}},
      {{Printer("a", "processing"), Printer("b", "idle", {"media-empty"})}, {"b"}},
      // A printer that joins counts as changed; one that leaves is forgotten.
      {{Printer("a", "processing"), Printer("c", "stopped")}, {"c"}},
      {{Printer("a", "processing"), Printer("b", "idle", {"media-empty"}), Printer("c", "stopped")},
       {"b"}},
      {{}, {}},
  };
  // The order of the steps matters. In the fifth, b returns with the state and reason it had two
  // steps earlier and is still reported, because the listing between left it out.
  int i = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(Ids(watch.Update(step.listing)), step.changed) << "step " << i++;
  }
}

}  // namespace
}  // namespace plovex::events
