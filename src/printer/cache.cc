#include "printer/cache.h"

#include <system_error>
#include <utility>
#include "common/mutex.h"

namespace plovex::printer {

Cached::Cached(std::shared_ptr<System> system, Clock::duration ttl,
               std::function<Clock::time_point()> now)
    : system_(std::move(system)),
      ttl_(ttl),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      lifetime_(Context::WithCancel(Context::Background())) {}

Cached::~Cached() {
  lifetime_.Cancel();
  MutexLock l(&thread_mu_);
  if (refresher_.joinable()) refresher_.join();
}

Result<std::vector<Info>> Cached::List(const Context& ctx) {
  std::optional<std::vector<Info>> copy;
  bool stale = false;
  {
    MutexLock l(&mu_);
    if (items_) {
      copy = *items_;
      stale = now_() - at_ >= ttl_;
    }
  }
  if (!copy) return refresh(ctx);
  if (stale) refreshAsync();
  return std::move(*copy);
}

std::optional<std::vector<Info>> Cached::Peek() {
  std::optional<std::vector<Info>> copy;
  bool stale = true;
  {
    MutexLock l(&mu_);
    if (items_) {
      copy = *items_;
      stale = now_() - at_ >= ttl_;
    }
  }
  if (stale) refreshAsync();
  return copy;
}

Result<std::vector<Info>> Cached::Fresh(const Context& ctx) { return refresh(ctx); }

Status Cached::Print(const Context& ctx, const std::string& printer_id,
                     const std::string& content_type, std::string_view payload, int copies,
                     const std::string& media) {
  return system_->Print(ctx, printer_id, content_type, payload, copies, media);
}

Result<std::vector<Info>> Cached::refresh(const Context& ctx) {
  Result<std::vector<Info>> listed = system_->List(ctx);
  if (!listed.ok()) return listed.status();
  MutexLock l(&mu_);
  if (listed->empty()) {
    items_.reset();
  } else {
    items_ = *listed;
  }
  at_ = now_();
  return listed;
}

void Cached::refreshAsync() {
  {
    MutexLock l(&mu_);
    if (refreshing_) return;
    refreshing_ = true;
  }
  MutexLock l(&thread_mu_);
  // The previous refresher has cleared refreshing_ and is finishing; reap it.
  if (refresher_.joinable()) refresher_.join();
  try {
    refresher_ = std::thread([this] {
      Context ctx = Context::WithTimeout(lifetime_, kRefreshTimeout);
      refresh(ctx).status().IgnoreError();
      MutexLock l(&mu_);
      refreshing_ = false;
    });
  } catch (const std::system_error&) {
    // No thread could be started: let the next stale read try again.
    MutexLock l(&mu_);
    refreshing_ = false;
  }
}

}  // namespace plovex::printer
