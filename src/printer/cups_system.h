#pragma once
// CupsSystem: the System that drives the printing system's own commands, "lpstat"
// to list print queues and "lp" to print. The same two commands serve macOS and
// Linux (CUPS). They are found on PATH and run without a shell; each argument is
// passed unchanged. Children inherit the agent's environment (so CUPS_SERVER, when
// set, chooses the scheduler) plus the untranslated UTF-8 locale of cups_locale.h,
// so translated desktops list their printers and queue names keep their letters.
//
// List runs "lpstat -p -d" and reads only the two English line forms
// "printer NAME ..." and "system default destination: NAME" (see ParseLpstatOutput).
// With an IppClient, the scheduler is first asked for its printers (one
// CUPS-Get-Printers request): when it cannot be reached, the listing fails with
// kPrintingSystemDown (code kUnavailable) and lpstat is not run; when it answers, each
// listed printer is described by it (DescribeQueue: its state, kind, content types,
// media and duplex; a printer it does not list, or another failure of the request:
// the printer stays as discovery made it).
// Errors: also "lpstat: <cause>" when the command fails and printed nothing
// (missing, not startable, silent non-zero exit, killed when `ctx` ends). Any output
// at all, even with a non-zero exit, is parsed as a listing.
//
// Print writes the payload to a spool file and runs "lp" on it (Submit with a
// request's document runs "lp" on that file instead, and writes nothing):
//   -d ID          when the printer id is not empty
//   -n COPIES      when copies > 1
//   -t TITLE       when a title is given (Submit)
//   -o fit-to-page [-o media=a4 | -o media=PWG] [-o sides=SIDES]
//                  for "pdf": "a4" in any letter case, or a media of the queue the
//                  requested size names (MatchMedia over the queue's media-supported,
//                  read through the IppClient); the request's sides when given
//   -o raw         for every other content type
//   the spool file path, last.
// Submit also reads the queue's job id from lp's answer
// "request id is QUEUE-N (1 file(s))" (ParseLpRequestId).
// Errors: "unsupported content type %q" (nothing created or run), the file system
// error's own text for the spool file, "lp: <trimmed output>: <cause>".
//
// Spool files: "plovex-print-" plus a random suffix, created exclusively with mode
// 0600 in a directory created with mode 0700 (UserCacheDir()/Plovex/PrintAgent/spool
// unless another is given); each is removed when Print returns, whatever the outcome.
//
// Thread safety: no mutable state; List and Print may run from many threads at once.
// Both block their caller until the child ends; never call them on an I/O thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "printer/ipp_client.h"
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

// printer-make-and-model of a queue CUPS made without a driver.
inline constexpr std::string_view kRawMakeAndModel = "Local Raw Printer";

// `info` as the scheduler describes its queue (pure): state, state reasons and
// accepting as given; raw when the make and model is kRawMakeAndModel and the queue
// offers no media (it has no PPD); content types kRawContentTypes for a raw queue,
// kDocumentContentTypes for any other; media sizes the labels of media-supported
// (DescribeMedia; names without a size and the bounds of a custom size range left
// out, each label once) with their PWG names;
// duplex from sides-supported; `described` set.
void DescribeQueue(const PrinterAttributes& attrs, Info* info);

// The "lp" argument list after the command name, spool path last. `queue_media`:
// the queue's PWG media the requested size matched (empty: none).
std::vector<std::string> LpArguments(const std::string& printer_id, const std::string& content_type,
                                     int copies, const std::string& media,
                                     const std::string& spool_path, const std::string& title = "",
                                     const std::string& queue_media = "",
                                     const std::string& sides = "");

// The queue and job id of lp's "request id is QUEUE-N (1 file(s))"; job_id 0 when
// the answer holds none. Pure.
Handover ParseLpRequestId(std::string_view output);

// A job title for "lp -t": `title` without control characters (C0, DEL, C1) or
// invalid UTF-8 bytes, cut to at most 255 bytes at a character boundary; when
// nothing is left, `fallback` treated the same way. Pure.
std::string JobTitle(std::string_view title, std::string_view fallback);

class CupsSystem final : public System {
 public:
  // `spool_dir` empty: DefaultSpoolDir(), determined at each print. `ipp` null: no
  // printer states in listings and only "a4" as a media.
  explicit CupsSystem(std::string spool_dir = "", std::shared_ptr<IppClient> ipp = nullptr)
      : spool_dir_(std::move(spool_dir)), ipp_(std::move(ipp)) {}

  Result<std::vector<Info>> List(const Context& ctx) override;
  Status Print(const Context& ctx, const std::string& printer_id, const std::string& content_type,
               std::string_view payload, int copies, const std::string& media) override;
  Result<Handover> Submit(const Context& ctx, const PrintRequest& request,
                          std::string_view payload) override;

 private:
  const std::string spool_dir_;
  const std::shared_ptr<IppClient> ipp_;
};

}  // namespace plovex::printer
