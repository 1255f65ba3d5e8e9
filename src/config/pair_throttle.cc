#include "config/pair_throttle.h"

#include <utility>
#include "common/mutex.h"

namespace plovex::config {

PairThrottle::PairThrottle(Now now)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

int64_t PairThrottle::retryAfterSeconds() {
  Clock::time_point now = now_();
  MutexLock lock(&pairMu_);
  if (now >= pairBlocked_) return 0;
  // Remaining time rounded up: 60 right after the block starts, 1 in its last second.
  return std::chrono::ceil<std::chrono::seconds>(pairBlocked_ - now).count();
}

void PairThrottle::RecordFailure() {
  Clock::time_point now = now_();
  MutexLock lock(&pairMu_);
  if (++pairFails_ >= kMaxFailures) {
    pairBlocked_ = now + kBlock;
    pairFails_ = 0;
  }
}

void PairThrottle::RecordSuccess() {
  MutexLock lock(&pairMu_);
  pairFails_ = 0;
}

}  // namespace plovex::config
