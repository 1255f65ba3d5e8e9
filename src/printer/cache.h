#pragma once
// Cached: the process's printer cache in front of a System.
//
// Answers from a copy of the last successful listing. A copy whose age is at least
// the freshness limit (`ttl`) is still returned at once and one background refresh
// replaces it (stale while refreshing); only with no list at all does a caller wait
// for a listing of its own.
//
// - List(ctx): the cached copy when there is one (starting a background refresh when
//   stale), otherwise a synchronous listing bound to `ctx`, whose error is returned.
// - Peek(): never waits; returns the cached copy or nullopt, and starts a background
//   refresh when there is no list or it is stale.
// - Fresh(ctx): a synchronous listing, stored on success; errors leave the cache as
//   it was.
// - A listing with no printers empties the cache (the list is then "absent"), so
//   every List runs the listing while there are no printers.
// - At most one background refresh runs at a time; it has its own 30-second
//   deadline, drops its result and errors, and is cancelled and joined when the
//   cache is destroyed. Synchronous listings are not coalesced; the last to finish
//   wins.
// - Lists go in and out as copies.
//
// Thread safety: every operation may be called from any thread. The lock is never
// held while the System is asked. List (on an empty cache) and Fresh block their
// caller for the listing; never call them on an I/O thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "common/status.h"
#include "printer/printer.h"

namespace plovex::printer {

class Cached {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRefreshTimeout{30};

  // `system` must not be null. `now` replaces the clock (tests); empty: Clock::now.
  Cached(std::shared_ptr<System> system, Clock::duration ttl,
         std::function<Clock::time_point()> now = {});
  ~Cached();  // cancels and waits for a background refresh
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;

  Result<std::vector<Info>> List(const Context& ctx);
  std::optional<std::vector<Info>> Peek();
  Result<std::vector<Info>> Fresh(const Context& ctx);

  // The wrapped system's Print, not cached.
  Status Print(const Context& ctx, const std::string& printer_id, const std::string& content_type,
               std::string_view payload, int copies, const std::string& media);

  System& system() const { return *system_; }

 private:
  Result<std::vector<Info>> refresh(const Context& ctx) LOCKS_EXCLUDED(mu_);
  void refreshAsync() LOCKS_EXCLUDED(mu_, thread_mu_);

  const std::shared_ptr<System> system_;
  const Clock::duration ttl_;
  const std::function<Clock::time_point()> now_;
  const Context lifetime_;  // cancelled by the destructor; parent of background refreshes

  Mutex mu_;
  std::optional<std::vector<Info>> items_ GUARDED_BY(mu_);  // never an empty list
  Clock::time_point at_ GUARDED_BY(mu_);                    // when items_ was stored
  bool refreshing_ GUARDED_BY(mu_) = false;

  Mutex thread_mu_;  // taken by the one refreshAsync caller that won refreshing_
  std::thread refresher_ GUARDED_BY(thread_mu_);
};

}  // namespace plovex::printer
