#include "pull/controller.h"

#include "common/log.h"

namespace plovex::pull {

PullController::PullController(config::ConfigStore* store, jobs::JobService* jobs)
    : store_(store), jobs_(jobs) {}

PullController::~PullController() {
  Stop();
  std::vector<std::shared_ptr<PullClient>> loops;
  {
    MutexLock lock(&mu_);
    loops.swap(loops_);
  }
  // The loops' callbacks capture this, so the members must outlive every loop. mu_ is released
  // first, since a wait can last as long as a cycle that is still running.
  for (const auto& loop : loops) loop->Wait();
}

Result<jobs::JobStatus> PullController::Submit(jobs::Job job) {
  // A tenant server's job, whatever it says: from outside, pulled, and the owner of the
  // computer's (no app sees it).
  job.from_outside = true;
  job.pulled = true;
  jobs::JobService::Answer answer = jobs_->Submit(Caller::ComputerOwner(), std::move(job));
  switch (answer.outcome) {
    case jobs::JobService::Outcome::kAccepted:
    case jobs::JobService::Outcome::kKnown:
      return std::move(answer.status);
    case jobs::JobService::Outcome::kQueueFull:
      // A full queue is not the job's fault: the pull loop leaves it unacknowledged.
      return Status::Error(std::move(answer.message), Code::kFailedPrecondition);
    default:
      return Status::Error(std::move(answer.message));
  }
}

void PullController::Start() {
  Executor* executor = jobs_->executor();  // waits until the jobs are open
  MutexLock lock(&mu_);
  if (cancel_) cancel_->Cancel();
  cancel_.reset();
  client_.reset();
  // Loops that have ended need no waiting for any more.
  std::erase_if(loops_, [](const auto& loop) { return !loop->running(); });
  if (!store_) return;
  std::string tenant_url = store_->TenantURL();
  std::string secret = store_->SharedSecret();
  refused_ = PullStatus{};
  if (tenant_url.empty() || secret.empty()) return;
  // A plain-http URL stored by an older agent: the secret is never sent over it.
  if (plovex::Status st = CheckTenantUrl(tenant_url); !st.ok()) {
    refused_.last_error = st.message();
    log::Printf(log::kNeverLimited, "halvane pull: not polling {}: {}", tenant_url, st.message());
    return;
  }

  Context ctx = Context::WithCancel(Context::Background());
  auto client = std::make_shared<PullClient>(
      tenant_url, std::move(secret), [this](jobs::Job job) { return Submit(std::move(job)); },
      [this] { return jobs_->QueueRoom(); }, http_);
  client->Run(ctx, interval_, executor);
  cancel_ = ctx;
  client_ = client;
  loops_.push_back(std::move(client));
  log::Printf(log::kNeverLimited, "halvane pull: polling {}", tenant_url);
}

void PullController::Stop() {
  MutexLock lock(&mu_);
  client_.reset();
  refused_ = PullStatus{};
  if (cancel_) cancel_->Cancel();
  cancel_.reset();
}

PullStatus PullController::Status() const {
  std::shared_ptr<PullClient> client;
  {
    MutexLock lock(&mu_);
    client = client_;
  }
  if (client) return client->Status();
  MutexLock lock(&mu_);
  return refused_;
}

void PullController::SetLoopOptions(std::chrono::steady_clock::duration interval,
                                    net::HttpClientOptions http) {
  MutexLock lock(&mu_);
  interval_ = interval;
  http_ = std::move(http);
}

}  // namespace plovex::pull
