#pragma once
// PullClient: drains the print queue of a tenant server. At every tick it claims the
// waiting jobs, hands each to the local submission and acknowledges each to the
// tenant server ("done" when accepted, also when the id was already known; "failed"
// with the refusal text otherwise).
//
// Tenant protocol (every request carries "X-Agent-Secret" (the secret unchanged),
// "X-Agent-Version" (the agent's version) and "X-Agent-OS" ("darwin", "linux")):
// - claim: GET <tenant URL>/Print_agent/claim?secret=<secret as a query component>,
//   the tenant URL inserted unchanged. Only status 200 is an answer ("claim HTTP %d"
//   otherwise); its body, read up to 32 MiB, must be {"ok": bool, "jobs": [{"id":
//   integer, "payload": Job}], "error": text}; a body that does not parse gives the
//   parser's text, "ok" false gives "claim rejected: %s".
//   The 32 MiB bound is larger than any one job can be (16 MiB of payload, about
//   22 MiB as Base64), so a claim that holds one big job is never cut short and stuck
//   at the head of the tenant's queue for ever; the submission still refuses
//   payloads over 16 MiB, and that refusal is acknowledged. A job whose texts are
//   over their bounds (jobs::CheckTextBounds) is refused as the claim is read, before
//   it is built, and acknowledged as failed with that message.
// - ack: POST <tenant URL>/Print_agent/ack, "Content-Type: application/json", body
//   {"error", "job_id", "secret", "status"} (in that order); status 200 is success,
//   anything else "ack HTTP %d".
// A submission refused with code kFailedPrecondition (the local job queue is full) is
// not acknowledged, and neither are the claim's later entries: they are not
// submitted this cycle, and the tenant offers them again. A claim is parsed one entry
// at a time and only as many entries are built as the local queue has room for
// (`room`, asked before each claim); the others are left unacknowledged the same way,
// so a claim of a hundred thousand jobs costs the memory of the ones taken.
// No error text this client returns, logs or records carries the claim URL or the
// secret: the HTTP client is told to leave URLs out, and redactURLError rewrites a
// transport error that still names one.
//
// The loop (Run): the first cycle one interval after Run, then one cycle per tick;
// cycles never overlap and ticks that fall due during a long cycle are not queued
// up (at most one is pending). The ticks are timers of the given Executor: no thread
// is held between cycles, and a cycle runs on one of the executor's threads.
// Failed claims are counted; the 1st, 30th, 60th ... failure in a row is logged as
// "halvane pull: claim failed (%d in a row): %v", a success after failures as
// "halvane pull: claim recovered after %d failure(s)", a non-empty claim as
// "halvane pull: claimed %d job(s)", a failed acknowledgement as
// "halvane pull: ack for job %d failed: %v" (never retried). No error ends the loop;
// only the context does (a cancelled cycle still submits the entries it claimed;
// their acknowledgements then fail at once).
//
// Ownership: made with std::make_shared (the loop's timers hold a reference);
// `submit` must stay usable until Wait() returns. Thread safety: Status, Wait and
// the note functions may be called from any thread while the loop runs; Run is
// called at most once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/executor.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "jobs/job.h"
#include "net/http_client.h"
#include "pull/pull_status.h"

namespace plovex::pull {

// The interval of the agent's pull loop.
inline constexpr std::chrono::seconds kPullInterval{2};
// Overall limit of one request to the tenant server.
inline constexpr std::chrono::seconds kRequestTimeout{15};
// How much of a claim answer is read.
inline constexpr std::size_t kMaxClaimBody = 32u << 20;
// Failures in a row are logged on the first and on every multiple of this.
inline constexpr int64_t kFailureLogEvery = 30;

// One entry of a claim: the tenant's number of the queue entry and the job.
struct ClaimedJob {
  int64_t id = 0;
  jobs::Job payload;
  // Not OK for a job with a text over its bound (jobs::CheckTextBounds), found while
  // the claim is read (a text of 4 KiB or more as it is met, before it is copied out of
  // the answer; with several over their bounds, one of them is named): the job is not
  // built (`payload` stays empty) nor submitted, and is acknowledged as failed with
  // this message.
  Status refusal;
};

// Queues a pulled job locally: the job's status, or the refusal with its text (code
// kFailedPrecondition when the local queue is full).
using SubmitFn = std::function<Result<jobs::JobStatus>(jobs::Job)>;
// How many more jobs the local queue takes now.
using RoomFn = std::function<int64_t()>;

// The entries of one claim that are to be submitted, and how many more it held.
struct ClaimAnswer {
  std::vector<ClaimedJob> jobs;
  int64_t left = 0;
};

// The HTTP settings of a pull client: 15 s per request, claims read up to 32 MiB,
// no URL in error texts.
net::HttpClientOptions PullHttpOptions();

// The tenant URLs the agent pulls from: "https", or "http" only to a loopback host
// ("localhost", 127.0.0.0/8, [::1]; a development tenant on this computer). The secret
// travels in every claim's query and header, so a plain-http tenant anywhere else
// would show it to the network: such a URL, or one that does not parse, is refused
// with kTenantUrlMustUseHttps (code kInvalidArgument).
inline constexpr char kTenantUrlMustUseHttps[] = "tenant URL must use https";
Status CheckTenantUrl(std::string_view url);

class PullClient : public std::enable_shared_from_this<PullClient> {
 public:
  using Clock = std::chrono::steady_clock;

  // `http` is forced to PullHttpOptions' limits except `ca_file` and the time-outs
  // (tests shorten them).
  PullClient(std::string tenant_url, std::string secret, SubmitFn submit, RoomFn room,
             net::HttpClientOptions http = PullHttpOptions());
  ~PullClient();
  PullClient(const PullClient&) = delete;
  PullClient& operator=(const PullClient&) = delete;

  const std::string& TenantUrl() const { return tenant_url_; }

  // Starts the loop on `executor` and returns at once; the loop ends when `ctx` ends
  // (at once when it waits for a tick, after its cycle otherwise). An interval of
  // zero or less means kPullInterval. `executor` must outlive the loop.
  void Run(const Context& ctx, Clock::duration interval, Executor* executor)
      LOCKS_EXCLUDED(loop_mu_);
  // Blocks until a loop started by Run has ended; returns at once without one.
  void Wait() LOCKS_EXCLUDED(loop_mu_);
  // True from Run until the loop has ended.
  bool running() const LOCKS_EXCLUDED(loop_mu_);

  // A copy of the status with Active set.
  PullStatus Status() const LOCKS_EXCLUDED(mu_);

  // Claims the waiting jobs; at most `max_jobs` of them are built.
  Result<ClaimAnswer> Claim(const Context& ctx, int64_t max_jobs);
  plovex::Status Ack(const Context& ctx, int64_t id, std::string_view status,
                     std::string_view error);
  void NoteClaim(const plovex::Status& err) LOCKS_EXCLUDED(mu_);
  void NoteAck(const plovex::Status& err) LOCKS_EXCLUDED(mu_);
  // One cycle of the loop: claim, count, log, submit and acknowledge.
  void Cycle(const Context& ctx);

 private:
  void Identify(net::HttpRequest& request) const;
  void Tick(const Context& ctx) LOCKS_EXCLUDED(loop_mu_);
  // Arms the timer for the next tick, or ends the loop when `ctx` has ended.
  void Schedule(const Context& ctx, Clock::duration delay) LOCKS_EXCLUDED(loop_mu_);
  void FinishLocked() EXCLUSIVE_LOCKS_REQUIRED(loop_mu_);

  const std::string tenant_url_;
  const std::string secret_;
  const SubmitFn submit_;
  const RoomFn room_;
  net::HttpClient http_;

  mutable Mutex mu_;
  PullStatus status_ GUARDED_BY(mu_);

  // Loop state. Lock order: loopMu_ before the executor's own lock.
  mutable Mutex loop_mu_;
  CondVar loop_ended_;
  bool running_ GUARDED_BY(loop_mu_) = false;
  Executor* executor_ GUARDED_BY(loop_mu_) = nullptr;
  Clock::duration interval_ GUARDED_BY(loop_mu_){};
  Clock::time_point due_ GUARDED_BY(loop_mu_);  // the tick the running cycle started on
  bool timer_armed_ GUARDED_BY(loop_mu_) = false;
  uint64_t timer_ GUARDED_BY(loop_mu_) = 0;
  Context::Callback on_cancel_;  // set once by Run; wakes a waiting timer
};

// `err` without the URL of the request: a transport error of the form
// `<Method> "<url>": <cause>` becomes `<Method>: <cause>` (code kept); any other error
// is returned unchanged.
plovex::Status RedactUrlError(const plovex::Status& err);

}  // namespace plovex::pull
