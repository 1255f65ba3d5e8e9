#pragma once
// TcpStatusBook: what the agent last learnt from each label or receipt printer's
// status query (tcp_status.h), by printer address (TcpDestination::Canonical), and
// the one place that asks.
//
// - Ask queries the printer (within `timeout`). Callers asking about one address at
//   the same time share one query and its reply.
// - A printer that was reached and did not answer is not asked again for
//   `silent_pause`: meanwhile Ask answers kSilent at once, without a connection, so a
//   printer that does not speak the query costs one time-out, not one per job.
//   `force` asks all the same (someone asked for a fresh status).
// - Last gives the last reply learnt (answered or silent) and when. At most
//   `max_addresses` are kept; past that the one learnt longest ago goes.
//
// Thread safety: every operation may be called from any thread. Ask blocks the
// calling thread (a worker thread) for at most about `timeout`, also while it waits
// for another caller's query; the lock is never held while the printer is asked.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/time_format.h"
#include "printer/tcp_status.h"

namespace plovex::printer {

class TcpStatusBook {
 public:
  struct Options {
    std::chrono::milliseconds timeout{1000};
    std::chrono::steady_clock::duration silent_pause = std::chrono::minutes(10);
    size_t max_addresses = 1024;
  };
  struct Learnt {
    TcpStatusReply reply;  // kAnswered or kSilent
    SystemTime at;         // when it was learnt
  };

  TcpStatusBook() : TcpStatusBook(Options()) {}
  explicit TcpStatusBook(Options options) : options_(options) {}
  TcpStatusBook(const TcpStatusBook&) = delete;
  TcpStatusBook& operator=(const TcpStatusBook&) = delete;

  TcpStatusReply Ask(const Context& ctx, const TcpDestination& destination, TcpLanguage language,
                     const TcpGuard& guard, bool force = false) LOCKS_EXCLUDED(mu_);
  std::optional<Learnt> Last(std::string_view address) const LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    std::optional<Learnt> learnt;
    std::chrono::steady_clock::time_point quiet_until{};  // silent: not asked before
    uint64_t asking = 0;                                  // the query in progress (0: none)
    uint64_t ended = 0;  // the last query that ended, and its reply
    TcpStatusReply ended_reply;
  };
  // Keeps at most max_addresses entries, `keep` among them.
  void TrimLocked(const std::string& keep) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  mutable Mutex mu_;
  CondVar answered_;  // a query ended
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
  uint64_t queries_ GUARDED_BY(mu_) = 0;
};

}  // namespace plovex::printer
