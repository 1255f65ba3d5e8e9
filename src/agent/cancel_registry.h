#pragma once
// CancelRegistry: the cancel operations of the job processing runs in progress, by
// job id (the server's `cancels` map with its lock `cancelMu`).
//
// Register puts a run's context under its job id and returns a ticket unique to that
// run; a later Register of the same id (a retry started while the old run is still
// ending) replaces the entry. Unregister removes the entry only while it still
// belongs to the given ticket, so an ending run never drops a newer run's entry.
// Cancel cancels the context registered under the id, if any.
//
// Thread safety: every operation may be called from any thread. The lock is held
// only for one map operation; Cancel calls the context outside it.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"

namespace plovex::agent {

class CancelRegistry {
 public:
  uint64_t Register(const std::string& id, const Context& ctx);
  void Unregister(std::string_view id, uint64_t ticket);
  // True when a run was registered under `id` (and is now cancelled).
  bool Cancel(std::string_view id);
  size_t size() const;

 private:
  struct Entry {
    uint64_t ticket = 0;
    Context ctx;
  };
  mutable std::mutex cancelMu_;
  std::map<std::string, Entry, std::less<>> cancels_;  // guarded by cancelMu_
  uint64_t last_ticket_ = 0;                           // guarded by cancelMu_
};

}  // namespace plovex::agent
