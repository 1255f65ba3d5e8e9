#pragma once
// CancelRegistry: the cancel operations of the job processing runs in progress, by
// job id (a map under one lock, mu_).
//
// Each run registers under its job id with the run number the job store gave it; a
// newer run of the same id (a retry started while the old run is still ending)
// replaces the entry. Unregister removes the entry only while it still belongs to
// the given run, so an ending run never drops a newer run's entry, and Cancel
// cancels only the run with the given number, so a cancellation never stops a run
// that a later retry started.
//
// Thread safety: every operation may be called from any thread. The lock is held
// only for one map operation; Cancel calls the context outside it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace plovex::jobs {

class CancelRegistry {
 public:
  void Register(const std::string& id, uint64_t run, const Context& ctx);
  void Unregister(std::string_view id, uint64_t run);
  // True when run `run` of `id` was registered (and is now cancelled).
  bool Cancel(std::string_view id, uint64_t run);
  size_t size() const;

 private:
  struct Entry {
    uint64_t run = 0;
    Context ctx;
  };
  mutable Mutex mu_;
  std::map<std::string, Entry, std::less<>> cancels_ GUARDED_BY(mu_);
};

}  // namespace plovex::jobs
