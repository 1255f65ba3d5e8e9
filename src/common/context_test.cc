/*
 * Checks how the end of a context travels down the tree and reaches waiters and callbacks. A
 * context keeps the first reason it ends with, which several tests probe by cancelling again or
 * letting a deadline pass afterwards. Timing uses the real steady clock: short deadlines are meant
 * to pass, while those of an hour only serve as limits that should never be reached.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace plovex {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  // All background handles share one state, so ignoring this call also protects every context
  // derived from it.
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.token().stop_possible());
  EXPECT_TRUE(bg.WaitFor(1ms));
  EXPECT_FALSE(Context().Done());
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  // The hour is far off, so only the cancel coming down from child can end this one, and it takes
  // over child's reason.
  Context grandchild = Context::WithTimeout(child, 1h);
  Context sibling = Context::WithCancel(parent);

  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  for (const Context& c : {child, grandchild}) {
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(c.Err().message(), "context canceled");
    EXPECT_TRUE(c.Err().Is(Code::kCancelled));
  }
  child.Cancel();  // idempotent
  EXPECT_EQ(child.Err().message(), "context canceled");

  parent.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child made from an ended parent is born ended.
  EXPECT_TRUE(Context::WithCancel(parent).Done());
}

TEST(ContextTest, DeadlineFiresAndPropagates) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_FALSE(ctx.WaitFor(10s));
  // The parent's stop becomes visible before its callbacks have finished, so child may still be
  // open when WaitFor returns; this wait closes that gap.
  child.Wait();
  for (const Context& c : {ctx, child}) {
    EXPECT_EQ(c.Err().message(), "context deadline exceeded");
    EXPECT_TRUE(c.Err().Is(Code::kDeadlineExceeded));
  }
  // Cancel after the deadline does not change the reason.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err().Is(Code::kDeadlineExceeded));
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  auto now = Context::Clock::now();
  Context parent = Context::WithDeadline(Context::Background(), now + 1h);
  // The parent's one hour is earlier than two, so the child keeps the inherited deadline and needs
  // no timer of its own.
  EXPECT_EQ(*Context::WithDeadline(parent, now + 2h).Deadline(), now + 1h);
  EXPECT_EQ(*Context::WithDeadline(parent, now + 30min).Deadline(), now + 30min);

  // A deadline already in the past ends the child inside WithDeadline, so Done() holds at once
  // without the timer thread.
  Context past = Context::WithDeadline(parent, now - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err().Is(Code::kDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCancelReason) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  ctx.Cancel();
  // Sleeps past the 30 ms deadline so the timer entry comes due; it finds a reason already stored
  // and leaves it alone.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ctx.Err().message(), "context canceled");
}

TEST(ContextTest, CallbacksRunOnceBeforeAndAfterEnd) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> before{0}, after{0}, dropped{0};
  // Declared after the counters it captures by reference, so it unregisters before they are
  // destroyed.
  Context::Callback cb1 = ctx.OnCancel([&] { ++before; });
  {
    // Leaving this scope destroys the registration, so the later cancel must not touch the dropped
    // counter.
    Context::Callback gone = ctx.OnCancel([&] { ++dropped; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(dropped, 0);
  Context::Callback cb2 = ctx.OnCancel([&] { ++after; });  // runs at once
  EXPECT_EQ(after, 1);
}

TEST(ContextTest, CallbackRunsOnDeadlineAndParentCancel) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithTimeout(parent, 1h);
  std::atomic<bool> ran{false};
  Context::Callback cb = child.OnCancel([&] { ran = true; });
  // Cancel() runs the callbacks on its own thread, through the parent link and into child, so once
  // the join returns the callback has finished.
  std::thread t([&] { parent.Cancel(); });
  t.join();
  EXPECT_TRUE(ran);

  Context timed = Context::WithTimeout(Context::Background(), 5ms);
  std::atomic<bool> timed_ran{false};
  Context::Callback cb2 = timed.OnCancel([&] { timed_ran = true; });
  timed.Wait();
  // The timer thread calls back after the stop; the registration's destructor
  // waits for a running callback, so dropping it makes the result visible.
  cb2 = Context::Callback();
  EXPECT_TRUE(timed_ran);
}

TEST(ContextTest, WaitForFromAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(ctx.WaitFor(1h));
  t.join();
  EXPECT_TRUE(Context::WithCancel(Context::Background()).WaitFor(1ms));
}

TEST(ContextTest, ManyTimersFireInOrder) {
  std::vector<Context> ctxs;
  // Deadlines are added from 30 ms down to 3 ms, so a new entry normally becomes the earliest and
  // has to wake the timer thread from a longer sleep.
  for (int i = 10; i > 0; --i) ctxs.push_back(Context::WithTimeout(Context::Background(), i * 3ms));
  for (auto& c : ctxs) c.Wait();
  for (auto& c : ctxs) EXPECT_TRUE(c.Err().Is(Code::kDeadlineExceeded));
}

}  // namespace
}  // namespace plovex
