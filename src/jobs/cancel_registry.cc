#include "jobs/cancel_registry.h"

#include <optional>

namespace plovex::jobs {

void CancelRegistry::Register(const std::string& id, uint64_t run, const Context& ctx) {
  MutexLock lock(&mu_);
  Entry& entry = cancels_[id];
  if (entry.run > run) return;  // a newer run of the job is registered already
  entry = Entry{run, ctx};
}

void CancelRegistry::Unregister(std::string_view id, uint64_t run) {
  MutexLock lock(&mu_);
  auto it = cancels_.find(id);
  if (it != cancels_.end() && it->second.run == run) cancels_.erase(it);
}

bool CancelRegistry::Cancel(std::string_view id, uint64_t run) {
  std::optional<Context> ctx;
  {
    MutexLock lock(&mu_);
    auto it = cancels_.find(id);
    if (it != cancels_.end() && it->second.run == run) ctx = it->second.ctx;
  }
  // Outside the lock: cancelling kills an "lp" child or aborts a connection.
  if (ctx) ctx->Cancel();
  return ctx.has_value();
}

size_t CancelRegistry::size() const {
  MutexLock lock(&mu_);
  return cancels_.size();
}

}  // namespace plovex::jobs
