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
  EXPECT_TRUE(
      watch.Update(std::vector{Printer("a", "idle"), Printer("b", "idle")}).printers.empty());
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
  int i = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(Ids(watch.Update(step.listing).printers), step.changed) << "step " << i++;
  }
}

// The printing system going away and coming back is told once each; the first
// listing after its return is a new start, not a burst of changes.
TEST(PrinterWatch, ReportsThePrintingSystemAwayAndBackOnce) {
  PrinterWatch watch;
  const Status down = Status::Error("printing system is not running", Code::kUnavailable);
  struct Step {
    Result<std::vector<printer::Info>> listing;
    bool away, back;
    std::vector<std::string> changed;
  } steps[] = {
      {std::vector{Printer("a", "idle")}, false, false, {}},
      {Status::Error("lpstat: exit status 1"), false, false, {}},  // not "away"
      {std::vector{Printer("a", "processing")}, false, false, {"a"}},
      {down, true, false, {}},
      {down, false, false, {}},
      {std::vector{Printer("a", "stopped"), Printer("b", "idle")}, false, true, {}},
      {std::vector{Printer("a", "idle"), Printer("b", "idle")}, false, false, {"a"}},
  };
  int i = 0;
  for (const Step& step : steps) {
    PrinterWatch::Changes changes = watch.Update(step.listing);
    EXPECT_EQ(changes.away, step.away) << "step " << i;
    EXPECT_EQ(changes.back, step.back) << "step " << i;
    EXPECT_EQ(changes.error, step.away ? "printing system is not running" : "") << "step " << i;
    EXPECT_EQ(Ids(changes.printers), step.changed) << "step " << i++;
  }
}

}  // namespace
}  // namespace plovex::events
