#pragma once
// Fleet: the agent's membership of the cloud fleet — enrollment, revocation, the
// current cloud client, the last configuration fetched and the fleet loop.
//
// The fleet loop is one background thread (never one per heartbeat): the first
// heartbeat at once, then each cycle waits the interval (60 s at first), fetches the
// configuration and sends a heartbeat. A configuration with a positive
// "heartbeat_interval" sets the interval, bounded to 15 s .. 24 h; a failed fetch or
// a value of zero or less keeps it. The first failed heartbeat of a run of failures
// is logged as "fleet heartbeat failed: <error>", the next success as "fleet heartbeat
// recovered after N failure(s)"; the loop goes on and nothing is retried before the
// next cycle.
// The loop reads the client afresh at each step, so a new enrollment switches it to
// the new service and a revocation ends it at its next wake-up.
//
// Enrollment and revocation follow the fleet endpoints' rules; HTTP statuses are the
// caller's business (EnrollResult names what happened). Log lines: "fleet enrollment
// failed: %s", "fleet enrollment persistence failed: %s", "fleet stop error: %s".
// No token or secret is ever logged or returned.
//
// Thread safety: every method may be called from any thread. `mu_` guards the
// client, the configuration and the loop state; it is
// never held while the network, the store or the printing system is called. The
// store guards the fleet record with its own lock. The destructor cancels the loop
// and waits for it however long that takes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/status.h"
#include "config/config_store.h"
#include "fleet/cloud_client.h"
#include "fleet/cloud_records.h"
#include "net/http_client.h"

namespace plovex::fleet {

inline constexpr std::chrono::seconds kDefaultInterval{60};
inline constexpr std::chrono::seconds kMinInterval{15};
inline constexpr std::chrono::seconds kMaxInterval{86'400};
inline constexpr std::chrono::seconds kStopLimit{20};

// The answer of the status, enroll and revoke endpoints.
struct FleetStatus {
  bool enrolled = false;
  std::string agent_id;
  std::string display_name;
  std::string cloud_base_url;
  std::string update_channel;
};
// {"enrolled", then "agentId", "displayName", "cloudBaseURL", "updateChannel" when
// not empty}.
json::Value ToJson(const FleetStatus& status);

struct EnrollResult {
  enum class Kind {
    kEnrolled,
    kNoStore,       // no configuration store
    kInvalid,       // the request is refused: `message` says why
    kCloudFailed,   // the cloud refused or could not be reached (logged)
    kPersistFailed  // the enrollment could not be saved (logged)
  };
  Kind kind = Kind::kEnrolled;
  std::string message;
  FleetStatus status;  // when enrolled
};

class Fleet {
 public:
  struct Options {
    // Gathers one heartbeat; runs on the loop thread and may block for its own limits.
    std::function<HeartbeatRequest()> heartbeat;
    // Waits `interval` or until `ctx` ends; true when the whole interval passed.
    // Default: ctx.WaitFor. Tests compress time through it.
    std::function<bool(const Context& ctx, std::chrono::seconds interval)> wait;
    // The heartbeat step of the loop; default tickFleet. Tests replace it.
    std::function<void(const Context& ctx)> tick;
    std::chrono::milliseconds stop_limit = kStopLimit;
    // Settings of the HTTP clients made for the cloud (tests trust their own CA).
    net::HttpClientOptions http;
  };

  // `store` may be null (no configuration store) and must outlive the object. When
  // the store says enrolled, a client for the stored base URL and token is made.
  Fleet(config::ConfigStore* store, Options options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Enrolls with the cloud at `base_url` with `code`, keeps the enrollment, replaces
  // the client and starts the loop when none runs. `ctx` bounds the enroll call.
  EnrollResult Enroll(const Context& ctx, std::string_view base_url, std::string_view code,
                      std::string_view display_name);
  // The stored enrollment; nullopt without a store. Not enrolled: {"enrolled": false}.
  std::optional<FleetStatus> Status() const;
  // Drops the client, stops the loop (an error only logged) and clears the stored
  // enrollment except the agent id. Errors: no store (kNotFound) or the save error.
  plovex::Status Revoke();
  // A copy of the last configuration fetched (empty before the first).
  CloudConfiguration cloud_configuration() const;

  void SetCloudClient(std::shared_ptr<CloudClient> client);
  std::shared_ptr<CloudClient> GetCloudClient() const;
  // Starts the loop when there is a client and no loop runs.
  void MaybeStartFleetLoop();
  // Stops the loop, waiting at most the stop limit: "fleet loop did not stop in
  // time" when it has not ended by then (it is left to end on its own).
  plovex::Status StopFleetLoop();
  // One heartbeat with the current client (none: nothing).
  void TickFleet(const Context& ctx);
  // One configuration fetch: its heartbeat interval in seconds. "not enrolled"
  // without a client; a fetch error leaves the kept configuration as it was.
  Result<int64_t> FetchCloudConfiguration(const Context& ctx);

  // True while a loop is running (tests).
  bool LoopRunning() const;

 private:
  struct WaitGroup {
    Mutex mu;
    CondVar cv;
    int64_t count GUARDED_BY(mu) = 0;
  };

  void RunFleetLoop(Context ctx, uint64_t generation);

  config::ConfigStore* const store_;
  Options options_;
  const Context lifetime_ = Context::WithCancel(Context::Background());
  const std::shared_ptr<WaitGroup> loops_ = std::make_shared<WaitGroup>();

  mutable Mutex mu_;
  std::shared_ptr<CloudClient> cloud_client_ GUARDED_BY(mu_);
  CloudConfiguration cloud_config_ GUARDED_BY(mu_);
  Context fleet_ctx_ GUARDED_BY(mu_);  // handed to the running loop
  bool fleet_running_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;         // one per started loop
  int64_t heartbeat_failures_ GUARDED_BY(mu_) = 0;  // failed heartbeats in a row
};

}  // namespace plovex::fleet
