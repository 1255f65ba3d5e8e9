#pragma once
// IppClient: what the printing system knows about print queues and their jobs,
// read over IPP from the CUPS scheduler that "lp" and "lpstat" talk to (the server
// CUPS_SERVER names, else the system's own).
//
// Every call opens its own connection, bounded by a time-out, and blocks its caller:
// never call it on an I/O thread. When the scheduler cannot be reached (no connection:
// it is not running) the calls return an error with code kUnavailable; other failures
// have other codes. Callers leave out what they would have read.
//
// Media: a PWG self-describing media name ("iso_a4_210x297mm") is described by
// DescribeMedia: its size in millimetres (two decimals) and a readable label derived
// from the name alone ("A4", "Letter", "#10", "DL"), never from the desktop's
// language.
//
// Thread safety: implementations must allow calls from several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace plovex::printer {

struct PrinterAttributes {
  std::string name;                           // printer-name
  std::string make_and_model;                 // printer-make-and-model
  std::string state;                          // "idle", "processing" or "stopped"
  std::vector<std::string> state_reasons;     // printer-state-reasons without "none"
  bool accepting = false;                     // printer-is-accepting-jobs
  std::vector<std::string> media;             // media-supported (PWG names)
  std::string default_media;                  // media-default
  bool color_supported = false;               // color-supported
  bool duplex_supported = false;              // sides-supported offers a two-sided value
  std::vector<std::string> document_formats;  // document-format-supported

  friend bool operator==(const PrinterAttributes&, const PrinterAttributes&) = default;
};

struct JobAttributes {
  int64_t job_id = 0;
  std::string state;                 // "pending", "held", "processing", "stopped",
                                     // "canceled", "aborted", "completed"
  std::vector<std::string> reasons;  // job-state-reasons without "none"
  bool found = true;                 // false: the scheduler does not know the job
  // The queue that holds the job now (the name in job-printer-uri; it changes when
  // the job is moved to another queue); empty when the scheduler did not say.
  std::string queue;
  // job-printer-state-message: what the queue's printer last said while it had the
  // job (it may concern another job); printable text of at most 255 bytes.
  std::string message;

  friend bool operator==(const JobAttributes&, const JobAttributes&) = default;
};

class IppClient {
 public:
  virtual ~IppClient() = default;

  // Every print queue (CUPS-Get-Printers) with its state, make and model, media and
  // duplex support (not the default media, colour or document formats).
  virtual Result<std::vector<PrinterAttributes>> ListPrinters() = 0;
  // One queue with all of PrinterAttributes; `queue` empty: the default destination.
  // A queue the scheduler does not know: code kNotFound.
  virtual Result<PrinterAttributes> GetPrinter(const std::string& queue) = 0;
  // The states of the given jobs over one connection, in the order given; a job the
  // scheduler does not know has found = false.
  virtual Result<std::vector<JobAttributes>> GetJobs(const std::vector<int64_t>& job_ids) = 0;
  // Cancels the job in its queue (IPP Cancel-Job).
  virtual Status CancelJob(int64_t job_id) = 0;
};

// The client on libcups (a client that always fails when the agent was built
// without it). `timeout_ms` bounds connecting and each answer.
std::shared_ptr<IppClient> NewIppClient(int timeout_ms = 5000);

struct MediaInfo {
  std::string name;   // the PWG name
  std::string label;  // "A4", "Letter", "Legal", "#10", "DL", "4x6", ...
  double width_mm = 0;
  double height_mm = 0;
};

// The description of a PWG media name, or nullopt when the name has no size part.
std::optional<MediaInfo> DescribeMedia(std::string_view pwg_name);

// The PWG name among `supported` that `requested` names: a PWG name or a label (any
// letter case), or one of the common names "letter", "legal", "a5", "a6", "4x6".
// nullopt when none matches.
std::optional<std::string> MatchMedia(std::string_view requested,
                                      const std::vector<std::string>& supported);

}  // namespace plovex::printer
