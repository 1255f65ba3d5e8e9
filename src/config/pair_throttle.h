#pragma once
// PairThrottle: the brake on failed pairing attempts, kept per bucket of callers.
//
// Each bucket follows the same rule: five failed attempts in a row start a block of
// 60 seconds during which every attempt from that bucket is refused, even one with
// the right code; a success resets the bucket's count; after a block the count
// starts again from zero. Attempts refused before they reach the pairing itself
// (malformed requests, attempts during a block) are not recorded.
//
// The caller names the bucket (the agent uses one per LAN device, and on loopback one
// for requests whose Origin is absent or trusted and one for all other Origins), so
// callers that guess codes lock only their own bucket, never the user's own apps.
// Buckets marked `own` are the user's own apps.
//
// A global ceiling keeps many buckets from guessing faster together, without ever
// locking out a caller that has not guessed wrong: once kCeilingFailures failures of
// buckets that are not `own` fall within kCeilingWindow, a bucket that is not `own`
// and has itself failed within that window is refused until the oldest of those
// failures leaves the window. A bucket without a failure in the window (a device or
// an app that comes with the right code) is never refused by the ceiling, and the
// `own` bucket counts only against its own limit.
//
// What that allows a guesser: at most kMaxFailures per kBlock per bucket; while the
// ceiling holds, all buckets that failed recently share kCeilingFailures per
// kCeilingWindow (2,880 a day), and each other bucket gets one attempt before it
// counts as having failed, so at most one per kCeilingWindow (144 a day). Guesses
// a day therefore stay below 2,880 + 144 x (buckets guessing): about 3,500 for four
// guessing devices, a chance of 0.35% a day against a six-digit code.
//
// At most kMaxBuckets buckets with state are kept; a bucket whose count is zero, that
// is not blocked and has no failure within the ceiling window holds no state. When the table is
// full, the bucket changed longest ago is forgotten (the ceiling still bounds what all of them may
// guess).
//
// Use from the POST /v1/pair handler:
//   if (int64_t n = throttle.retryAfterSeconds(bucket); n > 0) -> 429 "retryAfterSeconds": n
//   result = store->Pair(...)            // the throttle's lock is not held here
//   result.ok() ? throttle.RecordSuccess(bucket) : throttle.RecordFailure(bucket);
// Two attempts running at once may both pass the block test before either failure is
// counted.
//
// Time comes from a monotonic clock, injectable for tests. State is in memory only.
//
// Thread safety: all methods may be called from any thread (one internal lock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace plovex::config {

// One bucket of pairing callers: `key` names it, `own` marks the user's own apps
// (exempt from the global ceiling).
struct PairBucket {
  std::string key;
  bool own = false;
};

class PairThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kBlock{60};
  static constexpr int kCeilingFailures = 20;
  static constexpr std::chrono::minutes kCeilingWindow{10};
  static constexpr size_t kMaxBuckets = 256;

  explicit PairThrottle(Now now = nullptr);

  // 0 when pairing is allowed now for this bucket; otherwise the time left in the
  // block in whole seconds, rounded up: 60 right after a block starts, 1 in its last
  // second.
  int64_t RetryAfterSeconds(const PairBucket& bucket);
  void RecordFailure(const PairBucket& bucket);
  void RecordSuccess(const PairBucket& bucket);

  // Buckets holding state (for tests of the bound).
  size_t BucketCount();

 private:
  struct State {
    int fails = 0;
    Clock::time_point blocked{};       // refused until this moment
    Clock::time_point last_failure{};  // for the ceiling: has it failed recently?
    Clock::time_point touched{};       // last change, for eviction
  };

  void DropExpiredLocked(Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(pair_mu_);
  static bool FailedRecently(const State& state, Clock::time_point now);
  void EvictOneLocked() EXCLUSIVE_LOCKS_REQUIRED(pair_mu_);

  const Now now_;

  Mutex pair_mu_;
  std::unordered_map<std::string, State> buckets_ GUARDED_BY(pair_mu_);
  // Times of the failures of buckets that are not `own` within the ceiling window,
  // oldest first; never more than kCeilingFailures.
  std::deque<Clock::time_point> recent_failures_ GUARDED_BY(pair_mu_);
};

}  // namespace plovex::config
