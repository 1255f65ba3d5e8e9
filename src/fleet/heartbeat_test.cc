#include "fleet/heartbeat.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace plovex::fleet {
namespace {

TEST(HeartbeatTest, CountsPrinters) {
  printer::Info a{"a", "A", "", true, false, {"pdf", "raw"}, {"A4", "Letter"}, "", {}, false};
  printer::Info b{"b", "B", "", false, true, {"zpl", "raw"}, {"80mm"}, "", {}, false};
  jobs::JobStats stats{6, 1, 1, 2, 1, 1};
  HeartbeatRequest hb = buildHeartbeat(std::vector<printer::Info>{a, b}, stats, "");
  EXPECT_EQ(hb.Printers.total, 2);
  ASSERT_TRUE(hb.Printers.byType && hb.Printers.byMediaSize);
  EXPECT_EQ(*hb.Printers.byType,
            (std::map<std::string, int64_t>{{"pdf", 1}, {"raw", 2}, {"zpl", 1}}));
  EXPECT_EQ(*hb.Printers.byMediaSize,
            (std::map<std::string, int64_t>{{"80mm", 1}, {"A4", 1}, {"Letter", 1}}));
  EXPECT_EQ(hb.Queue.total, 6);
  EXPECT_EQ(hb.Queue.completed, 2);
  EXPECT_EQ(hb.LastError, "");
  EXPECT_EQ(hb.Version, "2.3.25");
}

TEST(HeartbeatTest, ListingErrorThenFailedJob) {
  testing::ScopedEnv home("HOME", "/home/ann");
  Result<std::vector<printer::Info>> failed =
      Status::Error("lpstat: exec /home/ann/bin/lpstat:\n  not found");
  HeartbeatRequest hb = buildHeartbeat(failed, std::nullopt, "");
  EXPECT_EQ(hb.Printers.total, 0);
  EXPECT_FALSE(hb.Printers.byType);
  EXPECT_FALSE(hb.Printers.byMediaSize);
  EXPECT_EQ(hb.LastError, "lpstat: exec ~/bin/lpstat: not found");
  EXPECT_EQ(hb.Queue.total, 0);

  // A failed job's error replaces the printer error.
  hb = buildHeartbeat(failed, jobs::JobStats{1, 0, 0, 0, 1, 0}, "lp: Bearer xyz\nrefused");
  EXPECT_EQ(hb.LastError, "lp: Bearer [redacted] refused");
  EXPECT_EQ(hb.Queue.failed, 1);
}

}  // namespace
}  // namespace plovex::fleet
