#include "config/pair_throttle.h"

#include <gtest/gtest.h>

namespace plovex::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class PairThrottleTest : public ::testing::Test {
 protected:
  PairThrottle::Clock::time_point now_ = PairThrottle::Clock::time_point() + std::chrono::hours(1);
  PairThrottle throttle_{[this] { return now_; }};

  void Fail(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(throttle_.retryAfterSeconds(), 0) << "blocked before failure " << i + 1;
      throttle_.RecordFailure();
    }
  }
};

TEST_F(PairThrottleTest, FifthFailureBlocksForSixtySeconds) {
  Fail(4);
  EXPECT_EQ(throttle_.retryAfterSeconds(), 0);
  Fail(1);
  struct Step {
    milliseconds elapsed;  // since the block began
    int64_t retry_after;
  } steps[] = {
      {milliseconds(0), 60},    {milliseconds(500), 60},  {milliseconds(1000), 59},
      {milliseconds(59000), 1}, {milliseconds(59999), 1}, {milliseconds(60000), 0},
  };
  const auto start = now_;
  for (const Step& step : steps) {
    now_ = start + step.elapsed;
    EXPECT_EQ(throttle_.retryAfterSeconds(), step.retry_after) << step.elapsed.count() << " ms";
  }
}

TEST_F(PairThrottleTest, CountStartsAgainAfterABlock) {
  Fail(5);
  now_ += seconds(61);
  Fail(4);
  EXPECT_EQ(throttle_.retryAfterSeconds(), 0);
  Fail(1);
  EXPECT_EQ(throttle_.retryAfterSeconds(), 60);
}

TEST_F(PairThrottleTest, SuccessResetsTheCount) {
  Fail(4);
  throttle_.RecordSuccess();
  Fail(4);
  EXPECT_EQ(throttle_.retryAfterSeconds(), 0);
  Fail(1);
  EXPECT_EQ(throttle_.retryAfterSeconds(), 60);
}

}  // namespace
}  // namespace plovex::config
