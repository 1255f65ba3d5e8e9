#pragma once
// PullController: the agent's tenant pull loop, run for the pull settings of the
// configuration store ("tenant_url" and the shared secret).
//
// Start replaces the running loop by one for the stored settings, or by none when a
// setting is empty (or there is no store); Stop ends it. A stored tenant URL that
// CheckTenantUrl refuses (plain http to another host, kept from an older agent) starts
// no loop: Start logs "halvane pull: not polling <url>: tenant URL must use https"
// and Status says why in "lastError" (inactive) until the settings change. Neither waits for the
// old loop, which ends at its next look at its context. Pulled jobs are submitted to the jobs
// service like local ones, always as jobs from outside this computer; an accepted job and a known
// id are acknowledged as done, a full queue leaves the job unacknowledged (kFailedPrecondition),
// any other outcome is acknowledged as failed with the service's message. The loop's ticks are
// timers of the jobs service's executor, so Start waits until the jobs are open.
//
// Ownership: the store (may be null) and the jobs service are borrowed and must
// outlive the controller. The destructor stops the loop and waits for every loop
// started so far.
// Thread safety: every method may be called from any thread. Lock order: mu_ before
// the configuration store's lock.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "config/config_store.h"
#include "jobs/service.h"
#include "net/http_client.h"
#include "pull/pull_client.h"
#include "pull/pull_status.h"

namespace plovex::pull {

class PullController {
 public:
  PullController(config::ConfigStore* store, jobs::JobService* jobs);
  ~PullController();
  PullController(const PullController&) = delete;
  PullController& operator=(const PullController&) = delete;

  void Start() LOCKS_EXCLUDED(mu_);
  void Stop() LOCKS_EXCLUDED(mu_);
  // The running loop's status, or the empty status.
  PullStatus Status() const LOCKS_EXCLUDED(mu_);
  // The interval (2 s) and HTTP settings of loops started afterwards; tests and
  // benchmarks shorten the interval and lengthen the time limits.
  void SetLoopOptions(std::chrono::steady_clock::duration interval,
                      net::HttpClientOptions http = PullHttpOptions()) LOCKS_EXCLUDED(mu_);

 private:
  // Queues a pulled job: its status, or the refusal message as the error.
  Result<jobs::JobStatus> Submit(jobs::Job job);

  config::ConfigStore* const store_;
  jobs::JobService* const jobs_;

  mutable Mutex mu_;
  std::optional<Context> cancel_ GUARDED_BY(mu_);  // cancels the running loop
  std::shared_ptr<PullClient> client_ GUARDED_BY(mu_);
  PullStatus refused_ GUARDED_BY(mu_);  // why no loop runs for the stored settings
  // Loops started and perhaps not yet ended; the destructor waits for them.
  std::vector<std::shared_ptr<PullClient>> loops_ GUARDED_BY(mu_);
  std::chrono::steady_clock::duration interval_ GUARDED_BY(mu_) = kPullInterval;
  net::HttpClientOptions http_ GUARDED_BY(mu_) = PullHttpOptions();
};

}  // namespace plovex::pull
