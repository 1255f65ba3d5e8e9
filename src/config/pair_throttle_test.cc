#include "config/pair_throttle.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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
      ASSERT_EQ(throttle_.RetryAfterSeconds(bucket), 0) << "blocked before failure " << i + 1;
      throttle_.RecordFailure(bucket);
    }
  }
};

TEST_F(PairThrottleTest, FifthFailureBlocksForSixtySeconds) {
  Fail(4);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 0);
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
    EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), step.retry_after) << step.elapsed.count() << " ms";
  }
}

TEST_F(PairThrottleTest, CountStartsAgainAfterABlock) {
  Fail(5);
  now_ += seconds(61);
  Fail(4);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 0);
  Fail(1);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 60);
}

TEST_F(PairThrottleTest, SuccessResetsTheCount) {
  Fail(4);
  throttle_.RecordSuccess(kOwn);
  Fail(4);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 0);
  Fail(1);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 60);
}

// The attack: a foreign page's five bad codes locked the user's own app.
TEST_F(PairThrottleTest, AForeignBucketLocksOnlyItself) {
  Fail(5, kForeign);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kForeign), 60);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 0);
  EXPECT_EQ(throttle_.RetryAfterSeconds(PairBucket{"192.168.1.30", false}), 0);
  // Again and again while the page stays open: the own bucket never locks.
  for (int round = 0; round < 3; ++round) {
    now_ += seconds(60);
    Fail(5, kForeign);
    EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 0) << round;
  }
}

TEST_F(PairThrottleTest, GlobalCeilingAcrossBuckets) {
  // Twenty peers with one failure each reach the ceiling: every outside bucket that
  // failed is refused until the first failure leaves the ten-minute window; a bucket
  // that has not failed, and the own apps, are not.
  const auto first = now_;
  for (int i = 0; i < PairThrottle::kCeilingFailures; ++i) {
    Fail(1, PairBucket{"10.0.0." + std::to_string(i), false});
    now_ += seconds(1);
  }
  const PairBucket failed{"10.0.0.3", false};
  const PairBucket fresh{"10.0.1.1", false};
  int64_t expect =
      std::chrono::duration_cast<seconds>(first + PairThrottle::kCeilingWindow - now_).count();
  EXPECT_EQ(throttle_.RetryAfterSeconds(failed), expect);
  EXPECT_EQ(throttle_.RetryAfterSeconds(fresh), 0);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kForeign), 0);
  EXPECT_EQ(throttle_.RetryAfterSeconds(kOwn), 0);
  // A fresh bucket's failure makes it one that failed: refused from then on.
  throttle_.RecordFailure(fresh);
  EXPECT_GT(throttle_.RetryAfterSeconds(fresh), 0);
  // The own bucket's failures do not count toward the ceiling.
  Fail(4, kOwn);
  now_ = first + PairThrottle::kCeilingWindow + seconds(1);  // the first two leave the window
  EXPECT_EQ(throttle_.RetryAfterSeconds(failed), 0);
  throttle_.RecordFailure(failed);  // at the ceiling again
  EXPECT_GT(throttle_.RetryAfterSeconds(PairBucket{"10.0.0.4", false}), 0);
}

// The attack: four LAN devices send wrong codes as fast as they are let. Each gets at
// most five tries a minute; a device or a new app that has not guessed is never
// refused, so the right code pairs at once; and what all four guess in a day stays
// within the bound the header states.
TEST_F(PairThrottleTest, FourGuessingDevicesLockOutNobodyElse) {
  const PairBucket attackers[] = {
      {"peer a", false}, {"peer b", false}, {"peer c", false}, {"peer d", false}};
  std::map<std::string, std::vector<PairThrottle::Clock::time_point>> tries;
  const auto start = now_;
  for (; now_ < start + std::chrono::hours(24); now_ += milliseconds(250)) {
    for (const auto& attacker : attackers) {
      if (throttle_.RetryAfterSeconds(attacker) > 0) continue;
      throttle_.RecordFailure(attacker);
      tries[attacker.key].push_back(now_);
    }
    if ((now_ - start) % std::chrono::minutes(7) == std::chrono::minutes(0)) {
      // A device and a new app, each with the right code, come along now and then.
      const PairBucket device{"peer legit " + std::to_string((now_ - start).count()), false};
      ASSERT_EQ(throttle_.RetryAfterSeconds(device), 0);
      throttle_.RecordSuccess(device);
      ASSERT_EQ(throttle_.RetryAfterSeconds(kForeign), 0);
      ASSERT_EQ(throttle_.RetryAfterSeconds(kOwn), 0);
    }
  }
  size_t total = 0;
  for (const auto& [key, times] : tries) {
    total += times.size();
    // Never more than five within any sixty seconds.
    for (size_t i = PairThrottle::kMaxFailures; i < times.size(); ++i) {
      ASSERT_GE(times[i] - times[i - PairThrottle::kMaxFailures], PairThrottle::kBlock) << key;
    }
  }
  EXPECT_LE(total, 2880u + 144u * 4u);
  EXPECT_GT(total, 0u);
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
