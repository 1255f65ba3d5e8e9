/*
 * Exercises the pool with real threads and short sleeps, so the checks rest on bounds, latches and
 * polling more than on exact timing. Where shutdown matters, the Executor lives in an inner scope:
 * its destructor returns only after queued tasks have run, which makes the counters final for the
 * checks that follow.
 */
#include "common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace plovex {
namespace {

using namespace std::chrono_literals;

TEST(ExecutorTest, BoundsThreadsAndRunsEveryTask) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    Executor ex(4);
    for (int i = 0; i < 200; ++i) {
      ex.Post([&] {
        int now = ++running;
        int seen = peak.load();
        // Raises peak to the largest value seen: a failed exchange reloads seen, and the loop
        // stops once peak is at least now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --running;
        ++done;
      });
    }
    EXPECT_LE(ex.threads(), 4);
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), 200);
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);
}

TEST(ExecutorTest, TimersFireInOrderAndExpediteRunsAtOnce) {
  Executor ex(2);
  std::mutex mu;
  std::vector<int> order;
  std::latch fired(3);
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      fired.count_down();
    };
  };
  ex.PostAfter(200ms, note(2));
  ex.PostAfter(50ms, note(1));
  const uint64_t late = ex.PostAfter(1h, note(3));
  EXPECT_TRUE(ex.Expedite(late));
  EXPECT_FALSE(ex.Expedite(late));  // already posted
  fired.wait();
  std::lock_guard lock(mu);
  // The one-hour timer comes first because it was expedited; then 50 ms and 200 ms, which is not
  // the order of posting.
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

TEST(ExecutorTest, DestructorRunsWaitingTimersAndTheirFollowUps) {
  std::atomic<int> ran{0};
  {
    auto ex = std::make_unique<Executor>(2);
    ex->PostAfter(1h, [&, e = ex.get()] {
      ++ran;
      e->Post([&] { ++ran; });  // a task posted while stopping still runs
    });
  }
  EXPECT_EQ(ran.load(), 2);
}

TEST(ExecutorTest, IdleThreadsEnd) {
  Executor ex(8, 20ms);
  std::latch all(8);
  for (int i = 0; i < 8; ++i) {
    ex.Post([&] {
      all.count_down();
      all.wait();  // forces eight threads
    });
  }
  all.wait();
  // Polls for about a second (200 sleeps of 5 ms) against an idle time of 20 ms.
  for (int i = 0; i < 200 && ex.threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ex.threads(), 0);
  std::atomic<bool> ran{false};
  ex.Post([&] { ran = true; });  // a new thread is made after the old ones ended
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace plovex
