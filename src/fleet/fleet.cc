#include "fleet/fleet.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "fleet/cloud_url.h"

namespace plovex::fleet {
namespace {

constexpr char kDefaultDisplayName[] = "Plovex Print Agent";

std::string HostName() {
  // The buffer is zeroed and its last byte is not offered to gethostname, so the name is
  // terminated even when it is cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

json::Value ToJson(const FleetStatus& status) {
  json::Value v = json::Value::object();
  v["enrolled"] = status.enrolled;
  auto put = [&v](const char* key, const std::string& text) {
    if (!text.empty()) v[key] = text;
  };
  put("agentId", status.agent_id);
  put("displayName", status.display_name);
  put("cloudBaseURL", status.cloud_base_url);
  put("updateChannel", status.update_channel);
  return v;
}

Fleet::Fleet(config::ConfigStore* store, Options options)
    : store_(store), options_(std::move(options)) {
  if (!options_.wait) {
    options_.wait = [](const Context& ctx, std::chrono::seconds interval) {
      return ctx.WaitFor(interval);
    };
  }
  if (!options_.tick) options_.tick = [this](const Context& ctx) { TickFleet(ctx); };
  fleet_ctx_ = Context::WithCancel(lifetime_);
  if (store_) {
    if (auto enrolled = store_->FleetEnrolled()) {
      cloud_client_ =
          NewCloudClient(enrolled->cloud_base_url, enrolled->device_token, options_.http);
    }
  }
}

Fleet::~Fleet() {
  // Every loop context is derived from lifetime_, so this also reaches a loop that an earlier
  // StopFleetLoop gave up waiting for. Such a loop is still counted and still uses this object.
  lifetime_.Cancel();
  MutexLock lock(&loops_->mu);
  while (loops_->count != 0) loops_->cv.Wait(&loops_->mu);
}

// --- Client and configuration ---

void Fleet::SetCloudClient(std::shared_ptr<CloudClient> client) {
  MutexLock lock(&mu_);
  cloud_client_ = std::move(client);
}

std::shared_ptr<CloudClient> Fleet::GetCloudClient() const {
  MutexLock lock(&mu_);
  return cloud_client_;
}

CloudConfiguration Fleet::cloud_configuration() const {
  MutexLock lock(&mu_);
  return cloud_config_;
}

bool Fleet::LoopRunning() const {
  MutexLock lock(&mu_);
  return fleet_running_;
}

// --- Enrollment ---

EnrollResult Fleet::Enroll(const Context& ctx, std::string_view base_url, std::string_view code,
                           std::string_view display_name) {
  EnrollResult result;
  if (!store_) {
    result.kind = EnrollResult::Kind::kNoStore;
    return result;
  }
  if (base_url.empty() || code.empty()) {
    result.kind = EnrollResult::Kind::kInvalid;
    result.message = "cloudBaseURL and code are required";
    return result;
  }
  if (plovex::Status valid = ValidateCloudURL(base_url); !valid.ok()) {
    result.kind = EnrollResult::Kind::kInvalid;
    result.message = valid.message();
    return result;
  }
  std::string name = TrimSpace(display_name);
  if (name.empty()) name = HostName();
  if (name.empty()) name = kDefaultDisplayName;

  PlatformInfo platform = ThisPlatform();
  CloudEnrollRequest request{std::string(code),    store_->AgentID(), name,
                             platform.version,     platform.platform, platform.os_version,
                             platform.architecture};
  auto client = NewCloudClient(base_url, "", options_.http);
  Result<Enrollment> enrolled = client->Enroll(ctx, request);
  if (!enrolled.ok()) {
    log::Printf(log::kNeverLimited, "fleet enrollment failed: {}", enrolled.status().message());
    result.kind = EnrollResult::Kind::kCloudFailed;
    return result;
  }
  plovex::Status saved =
      store_->SetFleetEnrollment(base_url, enrolled->agent_id, name, enrolled->device_token, "");
  if (!saved.ok()) {
    log::Printf(log::kNeverLimited, "fleet enrollment persistence failed: {}", saved.message());
    result.kind = EnrollResult::Kind::kPersistFailed;
    return result;
  }
  SetCloudClient(NewCloudClient(base_url, enrolled->device_token, options_.http));
  MaybeStartFleetLoop();
  result.status = FleetStatus{true, enrolled->agent_id, name, std::string(base_url), ""};
  return result;
}

std::optional<FleetStatus> Fleet::Status() const {
  if (!store_) return std::nullopt;
  FleetStatus status;
  if (auto fleet = store_->FleetEnrolled()) {
    status = FleetStatus{true, fleet->agent_id, fleet->display_name, fleet->cloud_base_url,
                         fleet->update_channel};
  }
  return status;
}

plovex::Status Fleet::Revoke() {
  if (!store_) return plovex::Status::Error("no configuration store", Code::kNotFound);
  SetCloudClient(nullptr);
  if (plovex::Status stopped = StopFleetLoop(); !stopped.ok()) {
    log::Printf(log::kNeverLimited, "fleet stop error: {}", stopped.message());
  }
  return store_->RevokeFleetEnrollment();
}

// --- The loop ---

void Fleet::MaybeStartFleetLoop() {
  MutexLock lock(&mu_);
  if (!cloud_client_ || fleet_running_) return;
  if (fleet_ctx_.Done()) fleet_ctx_ = Context::WithCancel(lifetime_);
  // The flag and the count are both raised before the thread exists, so a second caller starts no
  // other loop and a stop that follows at once already waits for this one.
  fleet_running_ = true;
  uint64_t generation = ++generation_;
  {
    MutexLock count_lock(&loops_->mu);
    ++loops_->count;
  }
  // The thread holds its own reference to the counter, since the Fleet may be destroyed as soon as
  // the count reaches zero.
  std::thread([this, ctx = fleet_ctx_, generation, loops = loops_] {
    RunFleetLoop(ctx, generation);
    // The last touch of this thread is on the shared counter, never on `this`.
    MutexLock count_lock(&loops->mu);
    if (--loops->count == 0) loops->cv.SignalAll();
  }).detach();
}

plovex::Status Fleet::StopFleetLoop() {
  Context running;
  {
    MutexLock lock(&mu_);
    running = fleet_ctx_;
    fleet_running_ = false;
    // Example: loop 1 is stopped, which makes the generation 2, and the next start makes it 3.
    // When loop 1 ends late, 1 differs from 3, so it does not clear the flag of loop 3.
    ++generation_;  // a loop ending from now on leaves fleetRunning_ alone
    fleet_ctx_ = Context::WithCancel(lifetime_);
  }
  running.Cancel();
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_limit;
  // mu_ is already released here, since the ending loop needs it to finish. The wait covers all
  // counted loops, so a call from the loop thread itself would wait for its own end until the
  // limit.
  MutexLock lock(&loops_->mu);
  while (loops_->count != 0) {
    // The count is read again after a timeout, because the last loop may have ended right at the
    // deadline.
    if (!loops_->cv.WaitUntil(&loops_->mu, deadline) && loops_->count != 0) {
      return plovex::Status::Error("fleet loop did not stop in time");
    }
  }
  return plovex::Status::OK();
}

void Fleet::RunFleetLoop(Context ctx, uint64_t generation) {
  std::chrono::seconds interval = kDefaultInterval;
  for (;;) {
    options_.tick(ctx);
    // The context is checked as well, since a replaced wait may report a full interval although
    // the loop was cancelled.
    if (!options_.wait(ctx, interval) || ctx.Done()) break;
    if (!GetCloudClient()) break;
    Result<int64_t> seconds = FetchCloudConfiguration(ctx);
    if (seconds.ok() && *seconds > 0) {
      // An answer of 5 gives 15 seconds, 300 stays 300 and 100000 gives 86400. The new interval
      // applies from the next wait on.
      interval = std::chrono::seconds(
          std::clamp<int64_t>(*seconds, kMinInterval.count(), kMaxInterval.count()));
    }
  }
  MutexLock lock(&mu_);
  // A loop that was stopped (and maybe followed by a new one) leaves the flag alone.
  if (generation == generation_) fleet_running_ = false;
}

void Fleet::TickFleet(const Context& ctx) {
  // A shared reference taken once keeps the client alive through the call, even if Enroll or
  // Revoke replaces it meanwhile.
  std::shared_ptr<CloudClient> client = GetCloudClient();
  if (!client) return;
  HeartbeatRequest heartbeat = options_.heartbeat ? options_.heartbeat() : HeartbeatRequest{};
  plovex::Status sent = client->Heartbeat(ctx, heartbeat);
  int64_t failures = 0;
  {
    MutexLock lock(&mu_);
    failures = heartbeat_failures_;
    // `failures` keeps the count from before this heartbeat. For failed, failed, sent it is 0, 1,
    // 2: the first is logged, the second is silent and the third reports a recovery after 2.
    heartbeat_failures_ = sent.ok() ? 0 : failures + 1;
  }
  // The log records the changes: the first failure of a run and the recovery.
  if (!sent.ok() && failures == 0) {
    log::Printf("fleet heartbeat failed: {}", sent.message());
  } else if (sent.ok() && failures > 0) {
    log::Printf("fleet heartbeat recovered after {} failure(s)", failures);
  }
}

Result<int64_t> Fleet::FetchCloudConfiguration(const Context& ctx) {
  std::shared_ptr<CloudClient> client = GetCloudClient();
  if (!client) return plovex::Status::Error("not enrolled");
  Result<CloudConfiguration> config = client->GetConfiguration(ctx);
  if (!config.ok()) return config.status();
  {
    MutexLock lock(&mu_);
    cloud_config_ = *config;
  }
  // An empty channel leaves the stored one alone. The store is called after mu_ is released, and a
  // failed update does not fail the fetch.
  if (!config->update_channel.empty() && store_) {
    store_->UpdateFleetChannel(config->update_channel).IgnoreError();  // "not enrolled" too
  }
  return config->heartbeat_interval_seconds;
}

}  // namespace plovex::fleet
