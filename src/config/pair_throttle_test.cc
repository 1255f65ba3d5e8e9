#include "config/pair_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace plovex::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const PairBucket kOwn{"loopback", true};
const PairBucket kForeign{"loopback-foreign-origin", false};

class PairThrottleTest : public ::testing::Test {
 protected:
  PairThrottle::Clock::time_point now_ = PairThrottle::Clock::time_point() + std::chrono::hours(1);
  PairThrottle throttle_{[this] { return now_; }};

  void Fail(int n, const PairBucket& bucket = kOwn) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(throttle_.retryAfterSeconds(bucket), 0) << "blocked before failure " << i + 1;
      throttle_.RecordFailure(bucket);
    }
  }
};

TEST_F(PairThrottleTest, FifthFailureBlocksForSixtySeconds) {
  Fail(4);
  EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 0);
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
    EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), step.retry_after) << step.elapsed.count() << " ms";
  }
}

TEST_F(PairThrottleTest, CountStartsAgainAfterABlock) {
  Fail(5);
  now_ += seconds(61);
  Fail(4);
  EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 0);
  Fail(1);
  EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 60);
}

TEST_F(PairThrottleTest, SuccessResetsTheCount) {
  Fail(4);
  throttle_.RecordSuccess(kOwn);
  Fail(4);
  EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 0);
  Fail(1);
  EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 60);
}

// The attack: a foreign page's five bad codes locked the user's own app.
TEST_F(PairThrottleTest, AForeignBucketLocksOnlyItself) {
  Fail(5, kForeign);
  EXPECT_EQ(throttle_.retryAfterSeconds(kForeign), 60);
  EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 0);
  EXPECT_EQ(throttle_.retryAfterSeconds(PairBucket{"192.168.1.30", false}), 0);
  // Again and again while the page stays open: the own bucket never locks.
  for (int round = 0; round < 3; ++round) {
    now_ += seconds(60);
    Fail(5, kForeign);
    EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 0) << round;
  }
}

TEST_F(PairThrottleTest, GlobalCeilingAcrossBuckets) {
  // Twenty peers with one failure each reach the ceiling: every outside bucket is
  // refused until the first failure leaves the ten-minute window; the own apps are not.
  const auto first = now_;
  for (int i = 0; i < PairThrottle::kCeilingFailures; ++i) {
    Fail(1, PairBucket{"10.0.0." + std::to_string(i), false});
    now_ += seconds(1);
  }
  const PairBucket fresh{"10.0.1.1", false};
  int64_t expect =
      std::chrono::duration_cast<seconds>(first + PairThrottle::kCeilingWindow - now_).count();
  EXPECT_EQ(throttle_.retryAfterSeconds(fresh), expect);
  EXPECT_EQ(throttle_.retryAfterSeconds(kForeign), expect);
  EXPECT_EQ(throttle_.retryAfterSeconds(kOwn), 0);
  // The own bucket's failures do not count toward the ceiling.
  Fail(4, kOwn);
  now_ = first + PairThrottle::kCeilingWindow;  // the first failure leaves the window
  EXPECT_EQ(throttle_.retryAfterSeconds(fresh), 0);
  throttle_.RecordFailure(fresh);  // at the ceiling again
  EXPECT_GT(throttle_.retryAfterSeconds(PairBucket{"10.0.2.2", false}), 0);
}

TEST_F(PairThrottleTest, BucketTableIsBounded) {
  // Each bucket fails once, spread out so that the ceiling never refuses.
  for (size_t i = 0; i < PairThrottle::kMaxBuckets + 50; ++i) {
    throttle_.RecordFailure(PairBucket{"peer-" + std::to_string(i), false});
    now_ += seconds(31);
  }
  EXPECT_EQ(throttle_.BucketCount(), PairThrottle::kMaxBuckets);
  // A bucket without failures and without a block holds nothing.
  throttle_.RecordSuccess(
      PairBucket{"peer-" + std::to_string(PairThrottle::kMaxBuckets + 49), false});
  EXPECT_EQ(throttle_.BucketCount(), PairThrottle::kMaxBuckets - 1);
}

}  // namespace
}  // namespace plovex::config
