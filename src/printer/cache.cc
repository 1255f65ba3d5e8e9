#include "printer/cache.h"

#include <utility>

namespace plovex::printer {

struct Cached::Flight {
  explicit Flight(const Context& parent) : ctx(Context::WithTimeout(parent, kListingTimeout)) {}
  const Context ctx;  // the listing's own: cancelled when nobody waits any more
  // Guarded by the cache's mu_.
  int waiters = 0;
  bool background =
      false;  // a background refresh wants the result: never cancelled for lack of waiters
  bool done = false;
  std::optional<Result<std::vector<Info>>> result;
};

Cached::Cached(std::shared_ptr<System> system, Clock::duration ttl,
               std::function<Clock::time_point()> now)
    : system_(std::move(system)),
      ttl_(ttl),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      lifetime_(Context::WithCancel(Context::Background())) {}

Cached::~Cached() {
  // The executor's destructor (first member to go) then waits for the listing.
  lifetime_.Cancel();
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
  if (stale) RefreshAsync();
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
  if (stale) RefreshAsync();
  return copy;
}

Result<std::vector<Info>> Cached::Fresh(const Context& ctx) { return refresh(ctx); }

Result<Handover> Cached::Submit(const Context& ctx, const PrintRequest& request,
                                std::string_view payload) {
  return system_->Submit(ctx, request, payload);
}

Status Cached::Print(const Context& ctx, const std::string& printer_id,
                     const std::string& content_type, std::string_view payload, int copies,
                     const std::string& media) {
  return system_->Print(ctx, printer_id, content_type, payload, copies, media);
}

int Cached::waiters() {
  MutexLock l(&mu_);
  return waiters_;
}

std::shared_ptr<Cached::Flight> Cached::FlightLocked() {
  if (flight_) return flight_;
  auto flight = std::make_shared<Flight>(lifetime_);
  flight_ = flight;
  executor_.Post([this, flight] { run(flight); });
  return flight;
}

void Cached::run(const std::shared_ptr<Flight>& flight) {
  // A listing cancelled before it started (nobody waited) does not run at all.
  Result<std::vector<Info>> listed = flight->ctx.Done()
                                         ? Result<std::vector<Info>>(flight->ctx.Err())
                                         : system_->List(flight->ctx);
  ListingObserver observer;
  {
    MutexLock l(&mu_);
    if (listed.ok()) {
      if (listed->empty()) {
        items_.reset();
      } else {
        items_ = *listed;
      }
      at_ = now_();
    } else if (listed.status().Is(Code::kUnavailable)) {
      items_.reset();  // the printing system is away: its old list is not the truth
    }
    observer = observer_;
    flight->result = listed;
    flight->done = true;
    if (flight_ == flight) flight_.reset();
    done_cv_.SignalAll();
  }
  // Listings run one at a time on the executor: observers see them in order.
  if (observer) observer(listed);
}

void Cached::SetListingObserver(ListingObserver observer) {
  MutexLock l(&mu_);
  observer_ = std::move(observer);
}

Result<std::vector<Info>> Cached::refresh(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::shared_ptr<Flight> flight;
  {
    MutexLock l(&mu_);
    if (waiters_ >= kMaxWaiters) return Status::Error(kBusyMessage, Code::kFailedPrecondition);
    flight = FlightLocked();
    ++flight->waiters;
    ++waiters_;
  }
  // Wake the waiters when this caller's context ends; registered without the lock
  // (the callback takes it) and dropped without it (dropping waits for a running one).
  Context::Callback wake = ctx.OnCancel([this] {
    MutexLock l(&mu_);
    done_cv_.SignalAll();
  });
  std::optional<Result<std::vector<Info>>> out;
  {
    MutexLock l(&mu_);
    while (!flight->done && !ctx.Done()) done_cv_.Wait(&mu_);
    --flight->waiters;
    --waiters_;
    if (flight->done) {
      out = *flight->result;
    } else {
      out = Result<std::vector<Info>>(ctx.Err());
      if (flight->waiters == 0 && !flight->background) {
        // Nobody wants this listing any more: stop it (kills the child) and let the
        // next caller start afresh.
        flight->ctx.Cancel();
        if (flight_ == flight) flight_.reset();
      }
    }
  }
  return std::move(*out);
}

void Cached::RefreshAsync() {
  MutexLock l(&mu_);
  if (flight_) {
    flight_->background = true;
    return;
  }
  FlightLocked()->background = true;
}

}  // namespace plovex::printer
