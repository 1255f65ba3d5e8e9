#pragma once
// Test support: a label printer (ZPL) or receipt printer (ESC/POS) on 127.0.0.1 that
// prints what it is sent and answers its language's status queries ("~HS", DLE EOT
// 1/2/4) from a table of the documented answer layouts, one row per condition
// (StatusAnswer). A background thread serves one connection at a time, as many
// port-9100 printers do; the destructor stops and joins it.
//
// It can be told to refuse connections (its listener closed, so connecting fails
// with "connection refused") and to accept them again on the same port, and it keeps
// what it receives: connections that carried a status query count as queries (as
// soon as the query is heard), those that carried anything else as printed jobs
// (their bytes as received, once the connection has ended).
//
// Conditions: kSilent reads queries and never answers; kSlow answers after
// `slow_answer` (300 ms by default).
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace plovex::testing {

class StatusPrinter {
 public:
  enum class Kind { kZpl, kEscPos };
  enum class Condition {
    kHealthy,
    kPaperOut,      // ZPL paper out; ESC/POS stopped by paper end, roll empty
    kHeadOpen,      // ZPL head up; ESC/POS cover open
    kRibbonOut,     // ZPL only
    kPaused,        // ZPL only
    kBufferFull,    // ZPL only
    kPaperNearEnd,  // ESC/POS only
    kOffline,       // ESC/POS only: offline, no cause given
    kSilent,
    kSlow,
  };

  // Reads the status queries out of one connection's bytes as they arrive, and
  // answers them (of one language, or, without a kind, of both).
  class QueryScanner {
   public:
    explicit QueryScanner(std::optional<Kind> kind) : kind_(kind) {}
    // Adds `bytes`; returns the answers (for `condition`) to the queries they complete.
    std::string Feed(std::string_view bytes, Condition condition);
    // A query came on the connection.
    bool heard() const { return heard_; }
    // Whatever was not a query (a partial query at the end included).
    std::string rest() const { return job_ + data_.substr(scanned_); }

   private:
    const std::optional<Kind> kind_;
    std::string data_;
    std::string job_;
    size_t scanned_ = 0;
    bool heard_ = false;
  };

  explicit StatusPrinter(Kind kind, Condition condition = Condition::kHealthy);
  ~StatusPrinter();
  StatusPrinter(const StatusPrinter&) = delete;
  StatusPrinter& operator=(const StatusPrinter&) = delete;

  // The bytes a printer of `kind` in `condition` answers to its whole status query
  // (empty for kSilent; kSlow answers as kHealthy).
  static std::string StatusAnswer(Kind kind, Condition condition);

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SetCondition(Condition condition) LOCKS_EXCLUDED(mu_);
  // The condition it takes once it has printed its next job (before it takes the next
  // connection): a printer that runs out with the job.
  void SetConditionAfterJob(Condition condition) LOCKS_EXCLUDED(mu_);
  void SetSlowAnswer(std::chrono::milliseconds delay) LOCKS_EXCLUDED(mu_);
  // Refuses connections (true) or accepts them again (false).
  void SetRefusing(bool refusing) LOCKS_EXCLUDED(mu_);

  // Connections on which a status query was heard.
  int QueryConnections() LOCKS_EXCLUDED(mu_);
  // Bytes of every other connection that has ended, in order of acceptance.
  std::vector<std::string> Printed() LOCKS_EXCLUDED(mu_);
  // Waits until `n` jobs were printed (true) or `timeout` passed.
  bool WaitForPrinted(size_t n, std::chrono::milliseconds timeout) LOCKS_EXCLUDED(mu_);

 private:
  void Run();
  // Serves one accepted connection until it ends or the printer stops.
  void Serve(int conn);
  void Listen() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Kind kind_;
  int port_ = 0;
  int stop_fd_ = -1;  // eventfd: stop
  int wake_fd_ = -1;  // eventfd: the listener changed
  std::thread thread_;

  Mutex mu_;
  CondVar printed_cv_;
  Condition condition_ GUARDED_BY(mu_);
  std::optional<Condition> after_job_ GUARDED_BY(mu_);
  std::chrono::milliseconds slow_answer_ GUARDED_BY(mu_){300};
  int listen_fd_ GUARDED_BY(mu_) = -1;  // -1 while refusing
  int query_connections_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> printed_ GUARDED_BY(mu_);
};

}  // namespace plovex::testing
