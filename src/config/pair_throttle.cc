/*
 * Slows down repeated pairing failures in two ways: a block on each bucket after kMaxFailures
 * failures, and a shared ceiling on failures within a sliding window for buckets not marked own.
 * RecordFailure feeds both, RecordSuccess clears a bucket's count, and RetryAfterSeconds combines
 * them into a wait, where 0 means none. All state is guarded by pair_mu_.
 */
#include "config/pair_throttle.h"

#include <algorithm>
#include <utility>

namespace plovex::config {
namespace {

int64_t SecondsUntil(PairThrottle::Clock::time_point until, PairThrottle::Clock::time_point now) {
  if (now >= until) return 0;
  // Remaining time rounded up: 60 right after the block starts, 1 in its last second.
  return std::chrono::ceil<std::chrono::seconds>(until - now).count();
}

}  // namespace

PairThrottle::PairThrottle(Now now)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

// New failures are appended at the back, so expired ones are removed from the front until a live
// one is met.
void PairThrottle::DropExpiredLocked(Clock::time_point now) {
  while (!recent_failures_.empty() && recent_failures_.front() + kCeilingWindow <= now) {
    recent_failures_.pop_front();
  }
}

// Picks the bucket whose last recorded failure is oldest, by a full scan; the map's size limit
// bounds the cost.
void PairThrottle::EvictOneLocked() {
  auto oldest = buckets_.begin();
  for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
    if (it->second.touched < oldest->second.touched) oldest = it;
  }
  if (oldest != buckets_.end()) buckets_.erase(oldest);
}

bool PairThrottle::FailedRecently(const State& state, Clock::time_point now) {
  // A default time point means that no failure outside an own bucket was recorded.
  return state.last_failure != Clock::time_point() && now < state.last_failure + kCeilingWindow;
}

int64_t PairThrottle::RetryAfterSeconds(const PairBucket& bucket) {
  Clock::time_point now = now_();
  MutexLock lock(&pair_mu_);
  auto it = buckets_.find(bucket.key);
  if (it == buckets_.end()) return 0;  // never failed (or long ago): the ceiling spares it
  int64_t wait = SecondsUntil(it->second.blocked, now);
  const bool failed_recently = FailedRecently(it->second, now);
  if (wait == 0 && it->second.fails == 0 && !failed_recently) {
    buckets_.erase(it);  // nothing left to keep
    return 0;
  }
  if (!bucket.own && failed_recently) {
    DropExpiredLocked(now);
    if (recent_failures_.size() >= static_cast<size_t>(kCeilingFailures)) {
      wait = std::max(wait, SecondsUntil(recent_failures_.front() + kCeilingWindow, now));
    }
  }
  return wait;
}

void PairThrottle::RecordFailure(const PairBucket& bucket) {
  Clock::time_point now = now_();
  MutexLock lock(&pair_mu_);
  if (!bucket.own) {
    DropExpiredLocked(now);
    recent_failures_.push_back(now);
    // Keeping only the newest kCeilingFailures entries bounds memory, and makes the front entry
    // the one whose expiry lifts the ceiling.
    while (recent_failures_.size() > static_cast<size_t>(kCeilingFailures)) {
      recent_failures_.pop_front();
    }
  }
  auto it = buckets_.find(bucket.key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) EvictOneLocked();
    it = buckets_.emplace(bucket.key, State{}).first;
  }
  State& state = it->second;
  state.touched = now;
  if (!bucket.own) state.last_failure = now;
  if (++state.fails >= kMaxFailures) {
    state.blocked = now + kBlock;
    // Counting restarts with the block, so another full kMaxFailures failures are needed for the
    // next one.
    state.fails = 0;
  }
}

void PairThrottle::RecordSuccess(const PairBucket& bucket) {
  Clock::time_point now = now_();
  MutexLock lock(&pair_mu_);
  auto it = buckets_.find(bucket.key);
  if (it == buckets_.end()) return;
  it->second.fails = 0;
  // A running block outlasts a success. Otherwise erasing the bucket also forgets its last
  // failure, which frees it from the ceiling.
  if (now >= it->second.blocked) buckets_.erase(it);
}

size_t PairThrottle::BucketCount() {
  MutexLock lock(&pair_mu_);
  return buckets_.size();
}

}  // namespace plovex::config
