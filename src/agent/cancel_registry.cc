/*
 * Maps each job id to its newest run's ticket and context; the ticket decides whether a late
 * removal still applies.
 */
#include "agent/cancel_registry.h"

#include <optional>

namespace plovex::agent {

uint64_t CancelRegistry::Register(const std::string& id, const Context& ctx) {
  std::lock_guard lock(cancelMu_);
  uint64_t ticket = ++last_ticket_;
  cancels_[id] = Entry{ticket, ctx};
  return ticket;
}

void CancelRegistry::Unregister(std::string_view id, uint64_t ticket) {
  std::lock_guard lock(cancelMu_);
  auto it = cancels_.find(id);
  if (it != cancels_.end() && it->second.ticket == ticket) cancels_.erase(it);
}

bool CancelRegistry::Cancel(std::string_view id) {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(cancelMu_);
    auto it = cancels_.find(id);
    // Takes a copy, so the context stays usable after the lock is released, even if another thread
    // erases or replaces the entry meanwhile.
    if (it != cancels_.end()) ctx = it->second.ctx;
  }
  // Outside the lock: cancelling kills an "lp" child or aborts a connection.
  if (ctx) ctx->Cancel();
  return ctx.has_value();
}

size_t CancelRegistry::size() const {
  std::lock_guard lock(cancelMu_);
  return cancels_.size();
}

}  // namespace plovex::agent
