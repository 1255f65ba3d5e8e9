#include "printer/cache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace plovex::printer {
namespace {

using namespace std::chrono_literals;

// A System whose listings are scripted. Each List takes the next scripted result;
// while the system is held, List waits until Release() or its context ends.
class ScriptedSystem : public System {
 public:
  // Counts itself as started before it may wait, so a test can catch it hanging. An ended context
  // wins over the script and takes nothing from it, so a pushed result stays for the next listing.
  // The wait goes in 5ms steps because a context that ends does not notify cv_.
  Result<std::vector<Info>> List(const Context& ctx) override {
    std::unique_lock<std::mutex> l(mu_);
    ++started_;
    had_deadline_.push_back(ctx.Deadline().has_value());
    cv_.notify_all();
    while (held_ && !ctx.Done()) cv_.wait_for(l, 5ms);
    Result<std::vector<Info>> r = Status::Error("no scripted result");
    if (ctx.Done()) {
      r = ctx.Err().Wrap("lpstat");
    } else if (!script_.empty()) {
      r = script_.front();
      script_.pop_front();
    }
    // Counted before the return, so the cache may not have stored the result yet when WaitFinished
    // wakes.
    ++finished_;
    cv_.notify_all();
    return r;
  }
  Status Print(const Context&, const std::string& id, const std::string&, std::string_view, int,
               const std::string&) override {
    return Status::Error("printed on " + id);
  }

  void Push(Result<std::vector<Info>> r) {
    std::lock_guard<std::mutex> l(mu_);
    script_.push_back(std::move(r));
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }
  // Counts are totals since construction: after one completed listing, wait for 2 to see the next.
  // Returns false after 10s, so a listing that does not come fails the test instead of hanging it.
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return finished_ >= n; });
  }
  std::vector<bool> had_deadline() {
    std::lock_guard<std::mutex> l(mu_);
    return had_deadline_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<std::vector<Info>>> script_;
  bool held_ = false;
  int started_ = 0;
  int finished_ = 0;
  std::vector<bool> had_deadline_;
};

std::vector<Info> Printers(std::initializer_list<const char*> names) {
  std::vector<Info> out;
  for (const char* n : names) out.push_back(DiscoveredInfo(n));
  return out;
}

std::vector<std::string> Names(const std::vector<Info>& list) {
  std::vector<std::string> out;
  for (const Info& p : list) out.push_back(p.name);
  return out;
}

class CachedTest : public ::testing::Test {
 protected:
  // Wait until the background refresh has also cleared its flag: its listing has
  // finished and a following stale read may start another.
  void SettleBackground(int finished) {
    ASSERT_TRUE(system_->WaitFinished(finished));
    // Peek returns nullopt until the result is stored. This waits for a first list only: with a
    // copy already there it stops at once. After 1000 tries it gives up and leaves the failure to
    // the caller's checks.
    for (int i = 0; i < 1000 && !cache_.Peek(); ++i) std::this_thread::sleep_for(1ms);
  }

  std::shared_ptr<ScriptedSystem> system_ = std::make_shared<ScriptedSystem>();
  // Declared before cache_ and so destroyed after it: the cache's destructor waits for a running
  // listing, which may still read this clock.
  Cached::Clock::time_point now_ = Cached::Clock::time_point() + 1h;
  Cached cache_{system_, 15s, [this] { return now_; }};
  const Context ctx_ = Context::Background();
};

TEST_F(CachedTest, EmptyCacheListsSynchronouslyThenServesTheCopy) {
  system_->Push(Printers({"A", "B"}));
  Result<std::vector<Info>> first = cache_.List(ctx_);
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(Names(*first), ::testing::ElementsAre("A", "B"));
  // One second short of the 15s limit, so the second List is served from the copy and the count
  // stays at 1.
  now_ += 14s;
  Result<std::vector<Info>> second = cache_.List(ctx_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(system_->started(), 1);
}

TEST_F(CachedTest, StaleReadsReturnTheOldListAndStartOneBackgroundRefresh) {
  system_->Push(Printers({"Old"}));
  ASSERT_TRUE(cache_.List(ctx_).ok());
  now_ += 15s;  // equal to the limit counts as stale
  // Held before the first stale read, so the refresh cannot finish and swap in the new list while
  // the loop expects the old one.
  system_->Hold();
  system_->Push(Printers({"New"}));
  for (int i = 0; i < 5; ++i) {
    Result<std::vector<Info>> r = cache_.List(ctx_);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(Names(*r), ::testing::ElementsAre("Old"));
    std::optional<std::vector<Info>> peeked = cache_.Peek();
    ASSERT_TRUE(peeked);
    EXPECT_THAT(Names(*peeked), ::testing::ElementsAre("Old"));
  }
  ASSERT_TRUE(system_->WaitStarted(2));
  EXPECT_EQ(system_->started(), 2);
  system_->Release();
  ASSERT_TRUE(system_->WaitFinished(2));
  // Every listing has its own deadline, also when its caller's context has none.
  EXPECT_THAT(system_->had_deadline(), ::testing::ElementsAre(true, true));
  std::vector<std::string> names;
  // The new list appears only once the cache has stored it, a moment after the system counts the
  // listing as finished; until then List goes on returning the old one.
  for (int i = 0; i < 1000 && names != std::vector<std::string>{"New"}; ++i) {
    Result<std::vector<Info>> r = cache_.List(ctx_);
    ASSERT_TRUE(r.ok());
    names = Names(*r);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("New"));
}

TEST_F(CachedTest, FreshListsEvenWhenFreshAndFailureKeepsTheOldList) {
  system_->Push(Printers({"A"}));
  ASSERT_TRUE(cache_.List(ctx_).ok());
  system_->Push(Printers({"A", "B"}));
  Result<std::vector<Info>> fresh = cache_.Fresh(ctx_);
  ASSERT_TRUE(fresh.ok());
  EXPECT_THAT(Names(*fresh), ::testing::ElementsAre("A", "B"));

  system_->Push(Status::Error("lpstat: exit status 1"));
  Result<std::vector<Info>> failed = cache_.Fresh(ctx_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "lpstat: exit status 1");
  Result<std::vector<Info>> later = cache_.List(ctx_);
  ASSERT_TRUE(later.ok());
  EXPECT_THAT(Names(*later), ::testing::ElementsAre("A", "B"));
  EXPECT_EQ(system_->started(), 3);
}

// While the printing system is not running no list is served, and the listing
// observer hears every outcome.
TEST_F(CachedTest, PrintingSystemAwayEmptiesTheCache) {
  std::mutex mu;
  std::vector<std::string> heard;
  cache_.SetListingObserver([&](const Result<std::vector<Info>>& r) {
    std::lock_guard<std::mutex> l(mu);
    heard.push_back(r.ok() ? std::to_string(r->size()) : r.status().message());
  });
  system_->Push(Printers({"A"}));
  ASSERT_TRUE(cache_.List(ctx_).ok());
  system_->Push(Status::Error("printing system is not running", Code::kUnavailable));
  EXPECT_FALSE(cache_.Fresh(ctx_).ok());
  // The old list is gone: this read lists again.
  system_->Push(Printers({"A", "B"}));
  Result<std::vector<Info>> back = cache_.List(ctx_);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_THAT(Names(*back), ::testing::ElementsAre("A", "B"));
  EXPECT_EQ(system_->started(), 3);
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return heard.size() == 3;
  }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(heard, ::testing::ElementsAre("1", "printing system is not running", "2"));
}

TEST_F(CachedTest, NoPrintersLeavesTheCacheEmptySoEveryListAsks) {
  system_->Push(Printers({"A"}));
  ASSERT_TRUE(cache_.List(ctx_).ok());
  // An empty list is a success, unlike an error: it replaces the filled cache with no list at all.
  // One is pushed for Fresh and one for the List after it, which has no copy to serve.
  system_->Push(std::vector<Info>{});
  system_->Push(std::vector<Info>{});
  Result<std::vector<Info>> fresh = cache_.Fresh(ctx_);  // empties the filled cache
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->empty());
  Result<std::vector<Info>> listed = cache_.List(ctx_);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(system_->started(), 3);
}

TEST_F(CachedTest, EmptyCacheListFailureIsReturned) {
  system_->Push(Status::Error("lpstat: exec: \"lpstat\": executable file not found in $PATH"));
  Result<std::vector<Info>> r = cache_.List(ctx_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "lpstat: exec: \"lpstat\": executable file not found in $PATH");
}

TEST_F(CachedTest, PeekOnAnEmptyCacheStartsOneBackgroundListing) {
  system_->Hold();
  system_->Push(Printers({"A"}));
  EXPECT_FALSE(cache_.Peek());
  // The second Peek finds the first one's listing still held and starts none.
  EXPECT_FALSE(cache_.Peek());
  ASSERT_TRUE(system_->WaitStarted(1));
  system_->Release();
  SettleBackground(1);
  std::optional<std::vector<Info>> peeked = cache_.Peek();
  ASSERT_TRUE(peeked);
  EXPECT_THAT(Names(*peeked), ::testing::ElementsAre("A"));
  EXPECT_EQ(system_->started(), 1);
}

TEST_F(CachedTest, FailedBackgroundRefreshIsDroppedAndTriedAgain) {
  system_->Push(Printers({"A"}));
  ASSERT_TRUE(cache_.List(ctx_).ok());
  now_ += 20s;
  system_->Push(Status::Error("lpstat: signal: killed"));
  // Succeeds although the refresh fails: the stale copy is returned without waiting, and the
  // refresh's error reaches no reader.
  ASSERT_TRUE(cache_.List(ctx_).ok());
  ASSERT_TRUE(system_->WaitFinished(2));
  system_->Push(Printers({"B"}));
  // The flag clears just after the failed listing returns; keep reading until the
  // next stale read has started the second background listing.
  for (int i = 0; i < 1000 && system_->started() < 3; ++i) {
    Result<std::vector<Info>> r = cache_.List(ctx_);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(Names(*r), ::testing::ElementsAre("A"));
    std::this_thread::sleep_for(1ms);
  }
  // The failure left the storing time as it was, so the copy is still 20s old and a later read
  // asks again.
  EXPECT_EQ(system_->started(), 3);
}

TEST_F(CachedTest, ListsGoInAndOutAsCopies) {
  std::vector<Info> original = Printers({"A"});
  system_->Push(original);
  Result<std::vector<Info>> first = cache_.List(ctx_);
  ASSERT_TRUE(first.ok());
  (*first)[0].content_types.clear();
  (*first)[0].name = "changed";
  first->push_back(DiscoveredInfo("extra"));
  Result<std::vector<Info>> second = cache_.List(ctx_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, original);
}

TEST_F(CachedTest, PrintGoesToTheWrappedSystem) {
  EXPECT_EQ(cache_.Print(ctx_, "Office", "pdf", "x", 1, "").message(), "printed on Office");
  EXPECT_EQ(system_->started(), 0);
}

TEST(CachedLifetimeTest, DestroyingTheCacheEndsAHangingBackgroundRefresh) {
  auto system = std::make_shared<ScriptedSystem>();
  // Never released, so only the cancellation from the destructor can end this listing before its
  // own 30s deadline.
  system->Hold();
  {
    Cached cache(system, 15s);
    EXPECT_FALSE(cache.Peek());
    ASSERT_TRUE(system->WaitStarted(1));
  }  // cancels the listing and waits for it
  EXPECT_TRUE(system->WaitFinished(1));
}

// The attack: sixteen forced listings against a hanging lpstat took every worker.
TEST_F(CachedTest, ForcedListingsShareOneListingAndOnlyAFewWait) {
  system_->Hold();
  system_->Push(Printers({"A"}));
  // The deadline lets the waiting callers return, and the joins below finish, even if the listing
  // were never released.
  const Context ctx = Context::WithTimeout(Context::Background(), 10s);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0}, busy{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      Result<std::vector<Info>> r = cache_.Fresh(ctx);
      if (r.ok()) ++ok;
      if (!r.ok() && r.status().message() == kBusyMessage) ++busy;
    });
  }
  // The callers beyond the bound are refused at once, while the listing still hangs.
  for (int i = 0; i < 5000 && busy.load() < 16 - Cached::kMaxWaiters; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // Sixteen callers less the four allowed to wait leaves twelve refused, counted by kBusyMessage
  // so that a context error does not pass for a refusal.
  EXPECT_EQ(busy.load(), 16 - Cached::kMaxWaiters);
  // The shared listing runs in the background and may not have reached lpstat yet.
  EXPECT_TRUE(system_->WaitStarted(1));
  EXPECT_EQ(system_->started(), 1);
  system_->Release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), Cached::kMaxWaiters);
  EXPECT_EQ(system_->started(), 1);
  EXPECT_EQ(cache_.waiters(), 0);
}

TEST_F(CachedTest, AListingNobodyWaitsForIsCancelled) {
  system_->Hold();
  // The caller gives up once its listing is running (a listing given up before it
  // began does not run at all).
  const Context ctx = Context::WithTimeout(Context::Background(), 20s);
  std::thread give_up([&] {
    if (system_->WaitStarted(1)) ctx.Cancel();
  });
  Result<std::vector<Info>> r = cache_.Fresh(ctx);
  give_up.join();
  ASSERT_FALSE(r.ok());
  // The caller gets the error of its own context, not the listing's.
  EXPECT_EQ(r.status().code(), Code::kCancelled);
  // The listing itself was stopped, although the system still holds.
  ASSERT_TRUE(system_->WaitFinished(1));
  // The next caller starts a listing of its own.
  system_->Release();
  system_->Push(Printers({"B"}));
  Result<std::vector<Info>> next = cache_.Fresh(ctx_);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_THAT(Names(*next), ::testing::ElementsAre("B"));
  EXPECT_EQ(system_->started(), 2);
}

TEST_F(CachedTest, ABackgroundRefreshOutlivesItsWaiters) {
  system_->Hold();
  system_->Push(Printers({"A"}));
  EXPECT_FALSE(cache_.Peek());  // starts the background listing
  ASSERT_TRUE(system_->WaitStarted(1));
  // This caller joins the background listing and is its only waiter. It leaves when its 20ms are
  // over, but Peek marked the listing as wanted, so the listing runs on and its result still fills
  // the cache.
  Result<std::vector<Info>> r = cache_.Fresh(Context::WithTimeout(Context::Background(), 20ms));
  EXPECT_FALSE(r.ok());
  system_->Release();
  SettleBackground(1);
  std::optional<std::vector<Info>> peeked = cache_.Peek();
  ASSERT_TRUE(peeked);
  EXPECT_THAT(Names(*peeked), ::testing::ElementsAre("A"));
  EXPECT_EQ(system_->started(), 1);
}

}  // namespace
}  // namespace plovex::printer
