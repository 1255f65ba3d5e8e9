// The tenant pull: POST /v1/pull-config and the control of the pull loop.

#include "agent/net_util.h"
#include "agent/respond.h"
#include "agent/server.h"
#include "common/json.h"
#include "common/log.h"

namespace plovex::agent {
namespace {

constexpr std::string_view kPullConfigRequired = "tenant_url and secret required";

}  // namespace

void Server::registerPullRoutes(http::Router& router) {
  // Saves config.json: a worker thread.
  router.Handle(
      "POST", "/v1/pull-config",
      [this](http::Request& req, http::Response& res) { setPullConfig(req, res); },
      http::Exec::kWorker);
}

void Server::setPullConfig(http::Request& req, http::Response& res) {
  if (!authorized(req)) return writeError(res, 401, "unauthorized");
  // Where the agent pulls from, with which secret: a token paired from another
  // computer cannot move it.
  if (!IsLocalSameUserPeer(req)) return writeError(res, 403, kOutboundSettingsMessage);
  Result<json::Value> body = readJSONBody(req);
  std::string tenant_url, secret;
  // Values made only of white space pass here; the store trims them to empty, which
  // switches pulling off.
  if (!body.ok() || !json::GetString(*body, "tenant_url", &tenant_url).ok() ||
      !json::GetString(*body, "secret", &secret).ok() || tenant_url.empty() || secret.empty()) {
    return writeError(res, 400, kPullConfigRequired);
  }
  if (!configStore_) return writeError(res, 500, "config unavailable");
  if (!configStore_->SetPullConfig(tenant_url, secret).ok()) {
    return writeError(res, 500, "could not save config");
  }
  startPullLoop();
  writeJSON(res, 200, json::Value{{"ok", true}});
}

Result<jobs::JobStatus> Server::submitPulled(jobs::Job job) {
  job.from_outside = true;  // a tenant server's job, whatever it says
  QueueResult result = queueJob(std::move(job));
  if (result.code < 400) return std::move(result.status);
  // A full queue is not the job's fault: the pull loop leaves it unacknowledged.
  if (result.queue_full) return Status::Error(std::move(result.message), Code::kFailedPrecondition);
  return Status::Error(std::move(result.message));
}

void Server::startPullLoop() {
  waitForJobs();  // the loop's ticks are timers of the runner's executor
  MutexLock lock(&pullMu_);
  if (pullCancel_) pullCancel_->Cancel();
  pullCancel_.reset();
  pullClient_.reset();
  // Loops that have ended need no waiting for any more.
  std::erase_if(pullLoops_, [](const auto& loop) { return !loop->running(); });
  if (!configStore_) return;
  std::string tenant_url = configStore_->TenantURL();
  std::string secret = configStore_->SharedSecret();
  if (tenant_url.empty() || secret.empty()) return;

  Context ctx = Context::WithCancel(Context::Background());
  auto client = std::make_shared<pull::PullClient>(
      tenant_url, std::move(secret), [this](jobs::Job job) { return submitPulled(std::move(job)); },
      pullHttp_);
  client->Run(ctx, pullInterval_, runner_->executor());
  pullCancel_ = ctx;
  pullClient_ = client;
  pullLoops_.push_back(std::move(client));
  log::Printf("halvane pull: polling {}", tenant_url);
}

void Server::stopPullLoop() {
  MutexLock lock(&pullMu_);
  pullClient_.reset();
  if (pullCancel_) pullCancel_->Cancel();
  pullCancel_.reset();
}

void Server::endPullLoops() {
  stopPullLoop();
  std::vector<std::shared_ptr<pull::PullClient>> loops;
  {
    MutexLock lock(&pullMu_);
    loops.swap(pullLoops_);
  }
  for (const auto& loop : loops) loop->Wait();
}

pull::PullStatus Server::pullStatus() const {
  std::shared_ptr<pull::PullClient> client;
  {
    MutexLock lock(&pullMu_);
    client = pullClient_;
  }
  return client ? client->Status() : pull::PullStatus{};
}

void Server::setPullLoopOptions(std::chrono::steady_clock::duration interval,
                                net::HttpClientOptions http) {
  MutexLock lock(&pullMu_);
  pullInterval_ = interval;
  pullHttp_ = std::move(http);
}

}  // namespace plovex::agent
