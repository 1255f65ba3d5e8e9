#pragma once
// Cached: the process's printer cache in front of a System.
//
// Answers from a copy of the last successful listing. A copy whose age is at least
// the freshness limit (`ttl`) is still returned at once and one background refresh
// replaces it (stale while refreshing); only with no list at all does a caller wait
// for a listing.
//
// - List(ctx): the cached copy when there is one (starting a background refresh when
//   stale), otherwise waits for a listing, bound to `ctx`, whose error is returned.
// - Peek(): never waits; returns the cached copy or nullopt, and starts a background
//   refresh when there is no list or it is stale.
// - Fresh(ctx): waits for a listing, stored on success; errors leave the cache as it
//   was.
// - Refresh(): never waits; starts a background listing unless one is running.
// - The listing observer (SetListingObserver) is called with every listing's result
//   (its printers, an empty list when there are none, or its error), in the order of
//   the listings, on the cache's executor, without the lock held; it must not block.
// - A listing with no printers empties the cache (the list is then "absent"), so
//   every List runs the listing while there are no printers. So does a listing that
//   failed because the printing system is not running (code kUnavailable): no list
//   is served while it is away. Any other failure leaves the cache as it was.
//
// Listings (single flight): at most one listing of the System runs at a time, on the
// cache's own one-thread executor (no thread per refresh); every caller that needs
// one while it runs shares it, forced listings included. A listing has its own
// deadline (kListingTimeout) and is cancelled (the `lpstat` child killed) as soon as
// nobody waits for it any more, unless a background refresh wants its result. A
// caller waits at most until its own context ends and then gets the context's error.
// At most kMaxWaiters callers wait at once; a further caller gets the error
// kBusyMessage (code kFailedPrecondition) at once, so listings never hold more than
// that many of the HTTP workers.
//
// Lists go in and out as copies. The destructor cancels the running listing and
// waits for it.
//
// Thread safety: every operation may be called from any thread. The lock is never
// held while the System is asked. List (on an empty cache) and Fresh block their
// caller for the listing; never call them on an I/O thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.h"
#include "common/executor.h"
#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "printer/printer.h"

namespace plovex::printer {

inline constexpr char kBusyMessage[] = "lpstat: too many printer listings waiting";

class Cached {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kListingTimeout{30};
  static constexpr int kMaxWaiters = 4;

  // `system` must not be null. `now` replaces the clock (tests); empty: Clock::now.
  Cached(std::shared_ptr<System> system, Clock::duration ttl,
         std::function<Clock::time_point()> now = {});
  ~Cached();  // cancels and waits for the running listing
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;

  Result<std::vector<Info>> List(const Context& ctx);
  std::optional<std::vector<Info>> Peek();
  Result<std::vector<Info>> Fresh(const Context& ctx);
  void Refresh() LOCKS_EXCLUDED(mu_) { RefreshAsync(); }

  using ListingObserver = std::function<void(const Result<std::vector<Info>>&)>;
  void SetListingObserver(ListingObserver observer) LOCKS_EXCLUDED(mu_);

  // The wrapped system's Print, not cached.
  Status Print(const Context& ctx, const std::string& printer_id, const std::string& content_type,
               std::string_view payload, int copies, const std::string& media);

  // The wrapped system's Submit, not cached.
  Result<Handover> Submit(const Context& ctx, const PrintRequest& request,
                          std::string_view payload);

  System& system() const { return *system_; }

  // Callers waiting for a listing now (tests).
  int waiters();

 private:
  struct Flight;
  // The running listing, or a new one started on the executor.
  std::shared_ptr<Flight> FlightLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void run(const std::shared_ptr<Flight>& flight) LOCKS_EXCLUDED(mu_);
  // Waits for a (shared) listing until it ends or `ctx` ends.
  Result<std::vector<Info>> refresh(const Context& ctx) LOCKS_EXCLUDED(mu_);
  void RefreshAsync() LOCKS_EXCLUDED(mu_);

  const std::shared_ptr<System> system_;
  const Clock::duration ttl_;
  const std::function<Clock::time_point()> now_;
  const Context lifetime_;  // cancelled by the destructor; parent of every listing

  Mutex mu_;
  CondVar done_cv_;  // a listing ended, or a waiter's context
  std::optional<std::vector<Info>> items_ GUARDED_BY(mu_);  // never an empty list
  Clock::time_point at_ GUARDED_BY(mu_);                    // when items_ was stored
  std::shared_ptr<Flight> flight_ GUARDED_BY(mu_);          // the running listing
  int waiters_ GUARDED_BY(mu_) = 0;
  ListingObserver observer_ GUARDED_BY(mu_);

  // Declared last: destroyed first, so a listing still running finds the members above.
  Executor executor_{1};
};

}  // namespace plovex::printer
