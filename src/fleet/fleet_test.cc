/*
 * Drives a Fleet against a DevFleet cloud with its waits compressed to milliseconds, and checks
 * enrollment, the heartbeat loop, revoking and stopping. The loop runs beside the test thread, so
 * a test sets the cloud's next answer from RecordingWait's hook between two steps, then polls with
 * Eventually for the effect before it asserts. The fixture supplies a fresh config store, a
 * running cloud and a captured log. Objects that the loop reaches through callbacks are declared
 * before the Fleet in each test, so that they outlive it.
 */
#include "fleet/fleet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "dev_fleet/dev_fleet.h"
#include "testing/captured_log.h"
#include "testing/scoped_env.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"

namespace plovex::fleet {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to 10 seconds.
template <typename F>
bool Eventually(F done) {
  // 1000 sleeps of 10 ms make up the 10 seconds; the time spent inside `done` comes on top.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last look after the final sleep, so a condition that turned true during it still counts.
  return done();
}

// A wait that records the intervals the loop asks for and returns at once (time
// compressed); `between` runs before it returns with the number of the wait.
class RecordingWait {
 public:
  // Set it before Enroll: the loop reads it without a lock. It may be left empty, and then nothing
  // runs between steps.
  std::function<void(int)> between;

  // The returned callbacks hold a pointer to this object, so it must outlive the Fleet they are
  // given to.
  Fleet::Options Options() {
    Fleet::Options options;
    options.heartbeat = [] {
      HeartbeatRequest hb;
      hb.version = "2.3.25";
      return hb;
    };
    options.wait = [this](const Context& ctx, std::chrono::seconds interval) {
      int n;
      {
        // The count, the interval and the number of active waits change under one lock, so wait n
        // is the one whose interval is at index n - 1.
        std::lock_guard lock(mu_);
        intervals_.push_back(interval);
        n = static_cast<int>(intervals_.size());
        // The increment comes first, so the maximum includes this wait. One loop gives 1; two
        // loops waiting at the same moment would give 2.
        max_active_ = std::max(max_active_, ++active_);
      }
      // Runs with the mutex released: a hook that called intervals() or MaxActive() while it was
      // held would deadlock, and a slow hook would block the test thread's polls.
      if (between) between(n);
      // The real pause is the short step, not the interval asked for, which is just recorded. It
      // waits on the loop's own context and passes the result back, so the loop sees the outcome
      // of a real wait.
      bool full = ctx.WaitFor(step_.load());
      std::lock_guard lock(mu_);
      --active_;
      return full;
    };
    return options;
  }
  std::vector<std::chrono::seconds> intervals() {
    std::lock_guard lock(mu_);
    return intervals_;
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return max_active_;
  }
  void SetStep(std::chrono::milliseconds step) { step_ = step; }

 private:
  std::mutex mu_;
  std::vector<std::chrono::seconds> intervals_;  // guarded by mu_
  int active_ = 0;                               // guarded by mu_
  int max_active_ = 0;                           // guarded by mu_
  // Atomic because the loop reads it outside mu_, possibly while the test thread sets it.
  std::atomic<std::chrono::milliseconds> step_{5ms};
};

// Member order matters: the environment settings come first, so they are in place before the store
// and the cloud are made and are restored after both are gone. The directory likewise outlives the
// store and the log that use paths in it.
class FleetTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and the test body is skipped, so tests may use store_, cloud_
  // and log_ without checking them. The log capture starts last and so holds nothing from the
  // setup itself.
  void SetUp() override {
    auto store = config::NewConfigStore(dir_.Sub("config.json"), {});
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
    store_->AgentID();
    auto fleet = devfleet::DevFleet::Start({});
    ASSERT_TRUE(fleet.ok());
    cloud_ = std::move(*fleet);
    log_.emplace(dir_.Sub("log"));
  }
  // Runs after the test's local Fleet is destroyed, so what the Fleet logs while shutting down
  // still finds the capture in place.
  void TearDown() override { log_.reset(); }
  std::string Log() { return log_->Text(); }

  testing::ScopedEnv dev_{"PLOVEX_AGENT_DEV", "1"};
  testing::WithoutProxies no_proxies_;
  testing::TempDir dir_;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<devfleet::DevFleet> cloud_;
  std::optional<testing::CapturedLog> log_;
};

// Each answer set after wait n shows in the interval of wait n + 1. For example, 5 is set after
// wait 1 and raised to the 15 s minimum, which wait 2 asks for; 100000 is set after wait 2 and cut
// to 86400 s for wait 3.
TEST_F(FleetTest, EnrollRunsTheLoopAndBoundsTheInterval) {
  RecordingWait wait;
  // What the cloud says before each configuration fetch (the fetch follows wait n).
  wait.between = [this](int n) {
    json::Value config = json::Value::object();
    switch (n) {
      case 1:
        config["heartbeat_interval"] = 5;
        break;  // -> 15 s
      case 2:
        config["heartbeat_interval"] = 100000;
        break;  // -> 24 h
      case 3:
        config["heartbeat_interval"] = 0;
        break;  // kept
      case 4:
        config["heartbeat_interval"] = -3;
        break;  // kept
      case 5:
        cloud_->SetFailStatus(500);
        break;  // failed fetch: kept
      case 6:
        cloud_->SetFailStatus(0);
        config["heartbeat_interval"] = 30;
        break;
      default:
        config["heartbeat_interval"] = 30;
        break;
    }
    // Step 5 is the failing one, so the cloud's configuration stays as step 4 left it.
    if (n != 5) cloud_->SetConfiguration(config);
  };
  Fleet fleet(store_.get(), wait.Options());
  // The trailing slash and the blank display name are deliberate inputs: the slash must survive
  // into the status and the store, and the blank name must be replaced by a non-empty one.
  EnrollResult r =
      fleet.Enroll(Context::Background(), cloud_->url() + "/", cloud_->NewCode(), "  ");
  ASSERT_EQ(r.kind, EnrollResult::Kind::kEnrolled) << r.message;
  EXPECT_TRUE(r.status.enrolled);
  EXPECT_EQ(r.status.cloud_base_url, cloud_->url() + "/");
  EXPECT_FALSE(r.status.display_name.empty());  // the host name
  EXPECT_EQ(r.status.agent_id, store_->AgentID());

  // Eight waits are needed because the 30 s set after wait 6 is first seen in wait 7, and wait 8
  // shows that it holds.
  ASSERT_TRUE(Eventually([&] { return wait.intervals().size() >= 8; }));
  ASSERT_TRUE(fleet.StopFleetLoop().ok());
  auto got = wait.intervals();
  std::vector<std::chrono::seconds> want = {60s, 15s, 86400s, 86400s, 86400s, 86400s, 30s, 30s};
  // The loop may have begun more waits before it was stopped, so the first eight are compared and
  // the rest ignored.
  EXPECT_EQ(std::vector<std::chrono::seconds>(got.begin(), got.begin() + 8), want);
  EXPECT_GE(cloud_->HeartbeatCount(), 7u);  // one was refused with the 500
  EXPECT_FALSE(fleet.LoopRunning());

  // The stored enrollment: the base URL exactly as given, the token kept.
  auto stored = store_->FleetEnrolled();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cloud_base_url, cloud_->url() + "/");
  EXPECT_EQ(stored->device_token.size(), 64u);
  // The device token is a secret and must not reach the log.
  EXPECT_EQ(Log().find(stored->device_token), std::string::npos);
}

// An empty channel from the cloud must not erase the channel already stored, while the
// configuration kept in memory is replaced as a whole: store_id "s1" from the first answer is gone
// after the second, which does not name it.
TEST_F(FleetTest, UpdateChannelKeptWhenTheCloudSendsNone) {
  RecordingWait wait;
  std::atomic<int> phase{0};
  wait.between = [&](int n) {
    if (n == 1) cloud_->SetConfiguration({{"update_channel", "beta"}, {"store_id", "s1"}});
    if (n == 3) cloud_->SetConfiguration({{"update_channel", ""}, {"heartbeat_interval", 20}});
    // Published after the configuration is set, so a phase of n means that the cloud already holds
    // the answer for step n.
    phase = n;
  };
  Fleet fleet(store_.get(), wait.Options());
  ASSERT_EQ(fleet.Enroll(Context::Background(), cloud_->url(), cloud_->NewCode(), "Desk").kind,
            EnrollResult::Kind::kEnrolled);
  // The second answer is set in wait 3 and fetched in the step after it. Reaching wait 5 shows
  // that this step and one more have finished.
  ASSERT_TRUE(Eventually([&] { return phase >= 5; }));
  ASSERT_TRUE(fleet.StopFleetLoop().ok());
  EXPECT_EQ(fleet.Status()->update_channel, "beta");
  EXPECT_EQ(store_->FleetEnrolled()->update_channel, "beta");
  // The kept configuration is the last one, empty members included.
  CloudConfiguration c = fleet.cloud_configuration();
  EXPECT_EQ(c.update_channel, "");
  EXPECT_EQ(c.store_id, "");
  EXPECT_EQ(c.heartbeat_interval_seconds, 20);
}

TEST_F(FleetTest, FailedHeartbeatsAreLoggedAndTheLoopGoesOn) {
  RecordingWait wait;
  Fleet fleet(store_.get(), wait.Options());
  ASSERT_EQ(fleet.Enroll(Context::Background(), cloud_->url(), cloud_->NewCode(), "Desk").kind,
            EnrollResult::Kind::kEnrolled);
  // Set after Enroll, since the enrollment itself needs a working cloud.
  cloud_->SetFailStatus(503);
  ASSERT_TRUE(Eventually([&] { return wait.intervals().size() >= 4; }));
  cloud_->SetFailStatus(0);
  // Taken once the cloud works again, so a higher count proves a heartbeat that was accepted after
  // the failures.
  size_t before = cloud_->HeartbeatCount();
  ASSERT_TRUE(Eventually([&] { return cloud_->HeartbeatCount() > before; }));
  // The cloud may count the heartbeat before the loop has handled the answer and logged it, so the
  // log line needs its own wait.
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("fleet heartbeat recovered after ") != std::string::npos; }));
  ASSERT_TRUE(fleet.StopFleetLoop().ok());
  std::string log = Log();
  EXPECT_NE(log.find("fleet heartbeat failed: cloud request failed: 503 Service Unavailable"),
            std::string::npos)
      << log;
  // One line when the failures start and one when they end, not one per heartbeat (the
  // stop may cut off one more heartbeat after the recovery, which is logged as failed).
  size_t first = log.find("fleet heartbeat failed: ");
  size_t recovered = log.find("fleet heartbeat recovered after ");
  ASSERT_NE(recovered, std::string::npos) << log;
  // With no second failure line, find gives npos, the largest size_t, which also passes. A second
  // line before the recovery fails the check.
  EXPECT_GT(log.find("fleet heartbeat failed: ", first + 1), recovered) << log;
  EXPECT_EQ(log.find(store_->FleetEnrolled()->device_token), std::string::npos);
  for (auto interval : wait.intervals()) EXPECT_EQ(interval, 60s);  // failed fetches keep it
}

TEST_F(FleetTest, ReEnrollSwitchesServicesWithoutASecondLoop) {
  auto second = devfleet::DevFleet::Start({});
  ASSERT_TRUE(second.ok());
  RecordingWait wait;
  // Longer waits make it likelier that two loops, if both ran, would be caught waiting together
  // and raise MaxActive to 2.
  wait.SetStep(20ms);
  Fleet fleet(store_.get(), wait.Options());
  ASSERT_EQ(fleet.Enroll(Context::Background(), cloud_->url(), cloud_->NewCode(), "A").kind,
            EnrollResult::Kind::kEnrolled);
  ASSERT_TRUE(Eventually([&] { return cloud_->HeartbeatCount() >= 2; }));
  ASSERT_EQ(fleet.Enroll(Context::Background(), (*second)->url(), (*second)->NewCode(), "B").kind,
            EnrollResult::Kind::kEnrolled);
  ASSERT_TRUE(Eventually([&] { return (*second)->HeartbeatCount() >= 3; }));
  size_t first_count = cloud_->HeartbeatCount();
  // 100 ms spans about five steps of 20 ms, enough for a loop still tied to the old service to
  // raise its count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cloud_->HeartbeatCount(), first_count);  // the old service hears nothing more
  EXPECT_EQ(wait.MaxActive(), 1);
  EXPECT_EQ(store_->FleetEnrolled()->cloud_base_url, (*second)->url());
  ASSERT_TRUE(fleet.StopFleetLoop().ok());
}

TEST_F(FleetTest, RevokeStopsTheLoopAndKeepsTheAgentId) {
  RecordingWait wait;
  wait.between = [this](int) { cloud_->SetConfiguration({{"tenant_id", "t9"}}); };
  Fleet fleet(store_.get(), wait.Options());
  std::string agent_id = store_->AgentID();
  ASSERT_EQ(fleet.Enroll(Context::Background(), cloud_->url(), cloud_->NewCode(), "Desk").kind,
            EnrollResult::Kind::kEnrolled);
  // Waits until one configuration has been fetched, so that there is something in memory for
  // Revoke to leave alone.
  ASSERT_TRUE(Eventually([&] { return fleet.cloud_configuration().tenant_id == "t9"; }));
  ASSERT_TRUE(fleet.Revoke().ok());
  EXPECT_FALSE(fleet.LoopRunning());
  EXPECT_FALSE(fleet.GetCloudClient());
  size_t count = cloud_->HeartbeatCount();
  // About ten steps of 5 ms, in which a loop that survived Revoke would send more heartbeats.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cloud_->HeartbeatCount(), count);
  // Every enrollment field is emptied and just the agent id stays, so a later enrollment can
  // present the same agent.
  EXPECT_EQ(store_->Snapshot().fleet, (config::FleetConfig{agent_id, "", "", "", ""}));
  EXPECT_FALSE(fleet.Status()->enrolled);
  EXPECT_EQ(fleet.cloud_configuration().tenant_id, "t9");  // kept in memory
}

// One Fleet takes the cases in turn, so the checks after the loop also show that none of the
// refusals left an enrollment or a running loop behind.
TEST_F(FleetTest, EnrollRefusals) {
  RecordingWait wait;
  Fleet fleet(store_.get(), wait.Options());
  struct Case {
    std::string url, code;
    EnrollResult::Kind kind;
    std::string message;
  } cases[] = {
      {"", "1", EnrollResult::Kind::kInvalid, "cloudBaseURL and code are required"},
      {cloud_->url(), "", EnrollResult::Kind::kInvalid, "cloudBaseURL and code are required"},
      {"ftp://x", "1", EnrollResult::Kind::kInvalid, "cloud URL scheme must be https or http"},
      {"http://10.1.1.1", "1", EnrollResult::Kind::kInvalid,
       "http cloud URL is only permitted for loopback in development"},
      {cloud_->url(), "wrong", EnrollResult::Kind::kCloudFailed, ""},
  };
  for (const auto& c : cases) {
    EnrollResult r = fleet.Enroll(Context::Background(), c.url, c.code, "");
    EXPECT_EQ(r.kind, c.kind) << c.url;
    EXPECT_EQ(r.message, c.message) << c.url;
  }
  EXPECT_NE(Log().find("fleet enrollment failed: cloud request failed: 401 Unauthorized"),
            std::string::npos);
  EXPECT_FALSE(store_->FleetEnrolled());
  EXPECT_FALSE(fleet.LoopRunning());

  // Without a store, Enroll reports kNoStore, Status is empty and Revoke fails, rather than
  // dereferencing the null pointer.
  Fleet without_store(nullptr, {});
  EXPECT_EQ(without_store.Enroll(Context::Background(), cloud_->url(), "1", "").kind,
            EnrollResult::Kind::kNoStore);
  EXPECT_FALSE(without_store.Status());
  EXPECT_FALSE(without_store.Revoke().ok());
}

TEST_F(FleetTest, StartUpWithAStoredEnrollmentMakesTheClient) {
  // Must come before the Fleet is made: its constructor reads the stored enrollment, and no Enroll
  // call follows.
  ASSERT_TRUE(store_->SetFleetEnrollment(cloud_->url(), "id", "n", "tok", "").ok());
  Fleet fleet(store_.get(), {});
  ASSERT_TRUE(fleet.GetCloudClient());
  EXPECT_EQ(fleet.GetCloudClient()->DeviceToken(), "tok");
  EXPECT_EQ(fleet.GetCloudClient()->BaseUrl(), cloud_->url());
}

TEST_F(FleetTest, StopGivesUpAfterItsLimit) {
  Fleet::Options options;
  // Far below the 1500 ms of the step, so the stop has to run out of time while the step is still
  // sleeping.
  options.stop_limit = 200ms;
  std::atomic<bool> stepping{false};
  // A step that ignores cancellation.
  options.tick = [&](const Context&) {
    stepping = true;
    std::this_thread::sleep_for(1500ms);
  };
  Fleet fleet(store_.get(), options);
  fleet.SetCloudClient(NewCloudClient("http://127.0.0.1:9", "t"));
  fleet.MaybeStartFleetLoop();
  fleet.MaybeStartFleetLoop();  // already running: nothing
  // Makes sure the stop arrives in the middle of a step; earlier, the loop could end in time and
  // the stop would succeed.
  ASSERT_TRUE(Eventually([&] { return stepping.load(); }));
  Status s = fleet.StopFleetLoop();
  EXPECT_EQ(s.message(), "fleet loop did not stop in time");
  // The loop counts as not running once it is given up, though its step may sleep for over a
  // second more. `stepping` is declared before the Fleet and so stays valid until then.
  EXPECT_FALSE(fleet.LoopRunning());
  // The destructor waits for the loop to end on its own.
}

TEST_F(FleetTest, StopCancelsARequestInFlight) {
  // Accepts requests and holds them unanswered until the server is shut down, so a heartbeat sent
  // here stays in flight.
  testing::ScriptedServer silent(
      [](int, const testing::ScriptedServer::Request&, const std::atomic<bool>& stop) {
        while (!stop) std::this_thread::sleep_for(10ms);
      });
  RecordingWait wait;
  Fleet fleet(store_.get(), wait.Options());
  fleet.SetCloudClient(NewCloudClient(silent.url(), "t"));
  fleet.MaybeStartFleetLoop();
  // A recorded request shows that the loop is now blocked on the server and not in a wait.
  ASSERT_TRUE(Eventually([&] { return !silent.Requests().empty(); }));
  auto start = std::chrono::steady_clock::now();
  // Success means that the loop really ended, unlike the timed-out stop in the test above:
  // cancelling has to break off the request, since no answer will come.
  EXPECT_TRUE(fleet.StopFleetLoop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Stopping twice, or with no loop, ends at once.
  EXPECT_TRUE(fleet.StopFleetLoop().ok());
}

}  // namespace
}  // namespace plovex::fleet
