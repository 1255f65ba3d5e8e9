#include "fleet/heartbeat.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace plovex::fleet {
namespace {

TEST(HeartbeatTest, CountsPrinters) {
  printer::Info a{"a", "A", "",    true,  false, {"pdf", "raw"}, {"A4", "Letter"},
                  "",  {},  false, false, {},    false};
  printer::Info b{"b", "B", "",    false, true, {"zpl", "raw"}, {"80mm"},
                  "",  {},  false, false, {},   false};
  jobs::JobStats stats{6, 1, 1, 2, 1, 1};
  HeartbeatRequest hb = BuildHeartbeat(std::vector<printer::Info>{a, b}, stats, "");
  EXPECT_EQ(hb.printers.total, 2);
  ASSERT_TRUE(hb.printers.by_type && hb.printers.by_media_size);
  EXPECT_EQ(*hb.printers.by_type,
            (std::map<std::string, int64_t>{{"pdf", 1}, {"raw", 2}, {"zpl", 1}}));
  EXPECT_EQ(*hb.printers.by_media_size,
            (std::map<std::string, int64_t>{{"80mm", 1}, {"A4", 1}, {"Letter", 1}}));
  EXPECT_EQ(hb.queue.total, 6);
  EXPECT_EQ(hb.queue.completed, 2);
  EXPECT_EQ(hb.last_error, "");
  EXPECT_EQ(hb.version, "2.3.25");
}

TEST(HeartbeatTest, ListingErrorThenFailedJob) {
  // The cleaning reads HOME, so it is fixed here: the path below it then shortens to "~", and the
  // line break with its indent becomes one space.
  testing::ScopedEnv home("HOME", "/home/ann");
  Result<std::vector<printer::Info>> failed =
      Status::Error("lpstat: exec /home/ann/bin/lpstat:\n  not found");
  HeartbeatRequest hb = BuildHeartbeat(failed, std::nullopt, "");
  EXPECT_EQ(hb.printers.total, 0);
  EXPECT_FALSE(hb.printers.by_type);
  EXPECT_FALSE(hb.printers.by_media_size);
  EXPECT_EQ(hb.last_error, "lpstat: exec ~/bin/lpstat: not found");
  EXPECT_EQ(hb.queue.total, 0);

  // A failed job's error replaces the printer error.
  hb = BuildHeartbeat(failed, jobs::JobStats{1, 0, 0, 0, 1, 0}, "lp: Bearer xyz\nrefused");
  EXPECT_EQ(hb.last_error, "lp: Bearer [redacted] refused");
  EXPECT_EQ(hb.queue.failed, 1);
}

}  // namespace
}  // namespace plovex::fleet
