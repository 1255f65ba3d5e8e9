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
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

json::Value ToJson(const FleetStatus& status) {
  json::Value v = json::Value::object();
  v["enrolled"] = status.Enrolled;
  auto put = [&v](const char* key, const std::string& text) {
    if (!text.empty()) v[key] = text;
  };
  put("agentId", status.AgentID);
  put("displayName", status.DisplayName);
  put("cloudBaseURL", status.CloudBaseURL);
  put("updateChannel", status.UpdateChannel);
  return v;
}

Fleet::Fleet(config::ConfigStore* store, Options options)
    : store_(store), options_(std::move(options)) {
  if (!options_.wait) {
    options_.wait = [](const Context& ctx, std::chrono::seconds interval) {
      return ctx.WaitFor(interval);
    };
  }
  if (!options_.tick) options_.tick = [this](const Context& ctx) { tickFleet(ctx); };
  fleetCtx_ = Context::WithCancel(lifetime_);
  if (store_) {
    if (auto enrolled = store_->FleetEnrolled()) {
      cloudClient_ = NewCloudClient(enrolled->CloudBaseURL, enrolled->DeviceToken, options_.http);
    }
  }
}

Fleet::~Fleet() {
  lifetime_.Cancel();
  MutexLock lock(&loops_->mu);
  while (loops_->count != 0) loops_->cv.Wait(&loops_->mu);
}

// --- Client and configuration ---

void Fleet::setCloudClient(std::shared_ptr<CloudClient> client) {
  MutexLock lock(&mu_);
  cloudClient_ = std::move(client);
}

std::shared_ptr<CloudClient> Fleet::getCloudClient() const {
  MutexLock lock(&mu_);
  return cloudClient_;
}

CloudConfiguration Fleet::cloudConfiguration() const {
  MutexLock lock(&mu_);
  return cloudConfig_;
}

bool Fleet::loopRunning() const {
  MutexLock lock(&mu_);
  return fleetRunning_;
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
                             platform.Version,     platform.Platform, platform.OSVersion,
                             platform.Architecture};
  auto client = NewCloudClient(base_url, "", options_.http);
  Result<Enrollment> enrolled = client->Enroll(ctx, request);
  if (!enrolled.ok()) {
    log::Printf("fleet enrollment failed: {}", enrolled.status().message());
    result.kind = EnrollResult::Kind::kCloudFailed;
    return result;
  }
  plovex::Status saved =
      store_->SetFleetEnrollment(base_url, enrolled->AgentID, name, enrolled->DeviceToken, "");
  if (!saved.ok()) {
    log::Printf("fleet enrollment persistence failed: {}", saved.message());
    result.kind = EnrollResult::Kind::kPersistFailed;
    return result;
  }
  setCloudClient(NewCloudClient(base_url, enrolled->DeviceToken, options_.http));
  maybeStartFleetLoop();
  result.status = FleetStatus{true, enrolled->AgentID, name, std::string(base_url), ""};
  return result;
}

std::optional<FleetStatus> Fleet::Status() const {
  if (!store_) return std::nullopt;
  FleetStatus status;
  if (auto fleet = store_->FleetEnrolled()) {
    status = FleetStatus{true, fleet->AgentID, fleet->DisplayName, fleet->CloudBaseURL,
                         fleet->UpdateChannel};
  }
  return status;
}

plovex::Status Fleet::Revoke() {
  if (!store_) return plovex::Status::Error("no configuration store", Code::kNotFound);
  setCloudClient(nullptr);
  if (plovex::Status stopped = stopFleetLoop(); !stopped.ok()) {
    log::Printf("fleet stop error: {}", stopped.message());
  }
  return store_->RevokeFleetEnrollment();
}

// --- The loop ---

void Fleet::maybeStartFleetLoop() {
  MutexLock lock(&mu_);
  if (!cloudClient_ || fleetRunning_) return;
  if (fleetCtx_.Done()) fleetCtx_ = Context::WithCancel(lifetime_);
  fleetRunning_ = true;
  uint64_t generation = ++generation_;
  {
    MutexLock count_lock(&loops_->mu);
    ++loops_->count;
  }
  std::thread([this, ctx = fleetCtx_, generation, loops = loops_] {
    runFleetLoop(ctx, generation);
    // The last touch of this thread is on the shared counter, never on `this`.
    MutexLock count_lock(&loops->mu);
    if (--loops->count == 0) loops->cv.SignalAll();
  }).detach();
}

plovex::Status Fleet::stopFleetLoop() {
  Context running;
  {
    MutexLock lock(&mu_);
    running = fleetCtx_;
    fleetRunning_ = false;
    ++generation_;  // a loop ending from now on leaves fleetRunning_ alone
    fleetCtx_ = Context::WithCancel(lifetime_);
  }
  running.Cancel();
  const auto deadline = std::chrono::steady_clock::now() + options_.stopLimit;
  MutexLock lock(&loops_->mu);
  while (loops_->count != 0) {
    if (!loops_->cv.WaitUntil(&loops_->mu, deadline) && loops_->count != 0) {
      return plovex::Status::Error("fleet loop did not stop in time");
    }
  }
  return plovex::Status::OK();
}

void Fleet::runFleetLoop(Context ctx, uint64_t generation) {
  std::chrono::seconds interval = kDefaultInterval;
  for (;;) {
    options_.tick(ctx);
    if (!options_.wait(ctx, interval) || ctx.Done()) break;
    if (!getCloudClient()) break;
    Result<int64_t> seconds = fetchCloudConfiguration(ctx);
    if (seconds.ok() && *seconds > 0) {
      interval = std::chrono::seconds(
          std::clamp<int64_t>(*seconds, kMinInterval.count(), kMaxInterval.count()));
    }
  }
  MutexLock lock(&mu_);
  // A loop that was stopped (and maybe followed by a new one) leaves the flag alone.
  if (generation == generation_) fleetRunning_ = false;
}

void Fleet::tickFleet(const Context& ctx) {
  std::shared_ptr<CloudClient> client = getCloudClient();
  if (!client) return;
  HeartbeatRequest heartbeat = options_.heartbeat ? options_.heartbeat() : HeartbeatRequest{};
  plovex::Status sent = client->Heartbeat(ctx, heartbeat);
  int64_t failures = 0;
  {
    MutexLock lock(&mu_);
    failures = heartbeatFailures_;
    heartbeatFailures_ = sent.ok() ? 0 : failures + 1;
  }
  // The log records the changes: the first failure of a run and the recovery.
  if (!sent.ok() && failures == 0) {
    log::Printf("fleet heartbeat failed: {}", sent.message());
  } else if (sent.ok() && failures > 0) {
    log::Printf("fleet heartbeat recovered after {} failure(s)", failures);
  }
}

Result<int64_t> Fleet::fetchCloudConfiguration(const Context& ctx) {
  std::shared_ptr<CloudClient> client = getCloudClient();
  if (!client) return plovex::Status::Error("not enrolled");
  Result<CloudConfiguration> config = client->GetConfiguration(ctx);
  if (!config.ok()) return config.status();
  {
    MutexLock lock(&mu_);
    cloudConfig_ = *config;
  }
  if (!config->UpdateChannel.empty() && store_) {
    store_->updateFleetChannel(config->UpdateChannel).IgnoreError();  // "not enrolled" too
  }
  return config->HeartbeatIntervalSeconds;
}

}  // namespace plovex::fleet
