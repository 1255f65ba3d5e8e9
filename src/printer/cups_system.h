#pragma once
// CupsSystem: the System that drives the printing system's own commands, "lpstat"
// to list print queues and "lp" to print. The same two commands serve macOS and
// Linux (CUPS). They are found on PATH and run without a shell; each argument is
// passed unchanged. Children inherit the agent's environment (so CUPS_SERVER, when
// set, chooses the scheduler) and get no variables of their own, no locale either.
//
// List runs "lpstat -p -d" and reads only the two English line forms
// "printer NAME ..." and "system default destination: NAME" (see ParseLpstatOutput).
// Errors: "lpstat: <cause>" when the command fails and printed nothing (missing,
// not startable, silent non-zero exit, killed when `ctx` ends). Any output at all,
// even with a non-zero exit, is parsed as a listing.
//
// Print writes the payload to a spool file and runs "lp" on it:
//   -d ID          when the printer id is not empty
//   -n COPIES      when copies > 1
//   -o fit-to-page [-o media=a4]   for "pdf" ("a4" in any letter case)
//   -o raw         for every other content type
//   the spool file path, last.
// Errors: "unsupported content type %q" (nothing created or run), the file system
// error's own text for the spool file, "lp: <trimmed output>: <cause>".
//
// Spool files: "plovex-print-" plus a random suffix, created exclusively with mode
// 0600 in a directory created with mode 0700 (UserCacheDir()/Plovex/PrintAgent/spool
// unless another is given); each is removed when Print returns, whatever the outcome.
//
// Thread safety: no mutable state; List and Print may run from many threads at once.
// Both block their caller until the child ends; never call them on an I/O thread.

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "printer/printer.h"

namespace plovex::printer {

// UserCacheDir() + "/Plovex/PrintAgent/spool".
Result<std::string> DefaultSpoolDir();

// Creates the spool directory when missing (0700) and one new spool file (0600).
// Returns the open descriptor and the file's path; the caller closes and removes it.
struct SpoolFile {
  int fd = -1;
  std::string path;
};
Result<SpoolFile> CreateSpoolFile(const std::string& dir);

// The parse of "lpstat -p -d" output described above. Pure.
std::vector<Info> ParseLpstatOutput(std::string_view text);

// The "lp" argument list after the command name, spool path last.
std::vector<std::string> LpArguments(const std::string& printer_id, const std::string& content_type,
                                     int copies, const std::string& media,
                                     const std::string& spool_path);

class CupsSystem final : public System {
 public:
  // `spool_dir` empty: DefaultSpoolDir(), determined at each print.
  explicit CupsSystem(std::string spool_dir = "") : spool_dir_(std::move(spool_dir)) {}

  Result<std::vector<Info>> List(const Context& ctx) override;
  Status Print(const Context& ctx, const std::string& printer_id, const std::string& content_type,
               std::string_view payload, int copies, const std::string& media) override;

 private:
  const std::string spool_dir_;
};

}  // namespace plovex::printer
