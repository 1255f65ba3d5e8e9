#pragma once
// Test support: a private CUPS scheduler for one test program.
//
// Start() makes a fresh folder under /tmp with its own cupsd.conf and
// cups-files.conf (server root, spool, cache, state, temp and logs inside it;
// "User lp", "Group lp"; folders root:lp and group-writable, spool 1770), starts
// "cupsd -f" on a local socket in that folder, waits until it answers and sets
// CUPS_SERVER to the socket for this process, so every "lp", "lpstat" and
// "lpadmin" started afterwards (children inherit it) talks to this scheduler and
// not to a system one. The destructor stops cupsd, restores CUPS_SERVER and removes
// the folder.
//
// Needs root (cupsd runs as lp; folders are handed to group lp). Installed() tells
// whether cupsd exists; tests skip when it does not.
//
// cupsd logs every request it answers (AccessLogLevel all) in log/access_log beside
// the socket, so a benchmark can count the requests a client makes.
//
// AddRawQueue makes a raw queue (`lpadmin -p NAME -E -v socket://127.0.0.1:PORT -m
// raw`) whose jobs arrive unchanged on a TCP listener at PORT. Started with
// `refusing_device`, the scheduler also has a device that refuses every document
// (AddRefusingQueue): its jobs carry the job-state-reason "document-format-error" for
// about 5 seconds and then end (the scheduler calls them completed), as with a printer
// that cannot read the format; it needs a private ServerBin, made of links to the
// system's.
//
// Halt() stops the scheduler and keeps its folder, queues and jobs; Resume() starts it
// again there (the printing system going away and coming back).
//
// Thread safety: one owner; not thread-safe.

#include <sys/types.h>
#include <memory>
#include <string>

#include <vector>

#include "common/status.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plovex::testing {

// The device scheme of AddRefusingQueue's queues.
inline constexpr char kRefusingBackend[] = "plovex-refuse";

class PrivateCups {
 public:
  PrivateCups() = default;
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // Path of the program `name` on PATH or in the usual system folders; empty when
  // there is none.
  static std::string FindTool(const std::string& name);
  // Path of cupsd, or empty when CUPS is not installed.
  static std::string CupsdPath();
  static bool Installed() { return !CupsdPath().empty(); }

  struct StartOptions {
    bool refusing_device = false;
  };
  // Errors carry the step that failed and the tail of cupsd's error log.
  Status Start(const StartOptions& options);
  Status Start() { return Start(StartOptions{}); }
  void Stop();
  void Halt();
  Status Resume();

  Status AddRawQueue(const std::string& name, int port);
  Status AddRefusingQueue(const std::string& name);
  Status SetDefault(const std::string& name);
  // Makes a driverless queue for an IPP Everywhere printer at `uri` (`lpadmin -p
  // NAME -E -v URI -m everywhere`; the printer must be running).
  Status AddEverywhereQueue(const std::string& name, const std::string& uri);
  // Runs an administration command (lpadmin, lpstat, ...) against this scheduler.
  Status Run(const std::vector<std::string>& argv, std::string* output = nullptr);

  const std::string& socket_path() const { return socket_; }
  // The scheduler's process id, or -1 when it does not run.
  pid_t pid() const { return pid_; }
  std::string ErrorLog() const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string socket_;
  std::unique_ptr<ScopedEnv> server_env_;
  pid_t pid_ = -1;
};

}  // namespace plovex::testing
