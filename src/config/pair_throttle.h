#pragma once
// PairThrottle: the agent-wide brake on failed pairing attempts.
//
// Five failed attempts in a row start a block of 60 seconds during which every
// attempt is refused, even one with the right code; a success resets the count; after
// a block the count starts again from zero. Attempts refused before they reach the
// pairing itself (malformed requests, attempts during a block) are not recorded.
//
// Use from the POST /v1/pair handler:
//   if (int64_t n = throttle.retryAfterSeconds(); n > 0) -> 429 with "retryAfterSeconds": n
//   result = store->Pair(...)            // the throttle's lock is not held here
//   result.ok() ? throttle.RecordSuccess() : throttle.RecordFailure();
// Two attempts running at once may both pass the block test before either failure is
// counted.
//
// Time comes from a monotonic clock, injectable for tests. State is in memory only.
//
// Thread safety: all methods may be called from any thread (one internal lock).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include "common/mutex.h"

namespace plovex::config {

class PairThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::seconds kBlock{60};

  explicit PairThrottle(Now now = nullptr);

  // 0 when pairing is allowed now; otherwise the time left in the block in whole
  // seconds, rounded up: 60 right after a block starts, 1 in its last second.
  int64_t retryAfterSeconds();
  void RecordFailure();
  void RecordSuccess();

 private:
  const Now now_;

  Mutex pairMu_;
  int pairFails_ GUARDED_BY(pairMu_) = 0;
  Clock::time_point pairBlocked_ GUARDED_BY(pairMu_){};  // refused until this moment
};

}  // namespace plovex::config
