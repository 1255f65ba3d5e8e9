#pragma once
// Print job records and their JSON forms.
//
// Job: a print job as submitted. JobStatus: the public state of a job. JobRecord:
// what the job store keeps per job. JobStats: counts over the whole store.
//
// JSON forms (json::Value, members in the order listed on each record):
// - Job: every key is always written, except "fromOutside" and "pulled" (only when
//   true) and "owner" and "sides" (only when set).
// - JobStatus: "error" only when not empty; "updatedAt" in UTC RFC 3339 with up to
//   nine fractional digits.
// - Reading (FromJson): keys not listed are ignored; a missing or null key leaves the
//   field empty; a value of the wrong JSON type, a time that does not parse, or a
//   non-object where an object is expected is an error.
//
// Job states and their changes: only the changes listed by IsValidTransition exist.
// The job store applies them; processing may only make the changes accepted by
// IsProcessingTransition.
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"
#include "common/json.h"
#include "common/status.h"
#include "common/time_format.h"

namespace plovex::jobs {

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateProcessing = "processing";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

struct Job {
  std::string id;              // "id": chosen by the client; the store's key
  std::string client_id;       // "clientId"
  std::string destination;     // "destination": "system" or "tcp"
  std::string printer_id;      // "printerId": print queue name, empty for the default
  std::string address;         // "address": printer address for "tcp"
  std::string content_type;    // "contentType"
  std::string payload_base64;  // "payloadBase64": standard Base64 with padding
  int64_t copies = 0;          // "copies"
  std::string media_size;      // "mediaSize"
  std::string title;           // "title": the job's name in the print queue
  // "fromOutside": the job came from outside this computer (pulled from a tenant
  // server, or submitted by a peer that is not loopback); such jobs may not print to
  // this computer's own addresses. Set by the agent, never read from a submission;
  // written only when true.
  bool from_outside = false;
  // "owner": the client id of the paired app whose token submitted the job; that app
  // and the owner of the computer see and control it ("clientId" is the submission's
  // label and decides nothing). Empty, and then not written: the owner of the
  // computer's job (one it submitted, a pulled one, and every job stored by an agent
  // that did not record owners: a record without "owner" is never handed to an app by
  // its label). Set by the agent, never read from a submission.
  std::string owner;
  // "pulled": taken from a tenant server's print queue; such a job is the owner of the
  // computer's. Set by the agent; written only when true.
  bool pulled = false;
  // "sides": "one-sided", "two-sided-long-edge" or "two-sided-short-edge" (PDF to a
  // print queue); empty, and then not written: the queue's default.
  std::string sides;
  // "waitForPrinterSeconds": how long a job for a network printer ("tcp") waits for a
  // printer that cannot be reached or reports it cannot print (0..600; 0: no waiting).
  // Absent: the agent's default (60 s). Written only when set.
  std::optional<int64_t> wait_for_printer_seconds = std::nullopt;

  friend bool operator==(const Job&, const Job&) = default;
};

// True when `caller` may see and control `job`: the owner of the computer always, an
// app when the job is its own (Job::owner, never the label "clientId").
bool OwnedBy(const Job& job, const Caller& caller);

struct JobStatus {
  std::string id;         // "id"
  std::string state;      // "state": one of the kState* names
  std::string error;      // "error": written only when not empty
  SystemTime updated_at;  // "updatedAt"

  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

// The printer side of a job handed to a print queue: the print queue's own job and
// its state there, as last read from the printing system.
// JSON: {"queue", "jobId", "state", "reasons", ["message"], "updatedAt", "since"};
// "message" only when not empty; the API form (PrinterSideToApiJson) leaves out
// "since".
struct PrinterSide {
  std::string queue;                 // "queue": the print queue that has the job (the one
                                     // it was moved to, after a move)
  int64_t job_id = 0;                // "jobId": the queue's job id
  std::string state;                 // "state": an IPP job state in lower case (kPrinter*),
                                     // empty until first read
  std::vector<std::string> reasons;  // "reasons": IPP job-state-reasons without "none",
                                     // or kReasonJobGone
  SystemTime updated_at;             // "updatedAt": when queue, state or reasons last
                                     // changed
  SystemTime since;                  // "since": when the job was handed over
  std::string message;               // "message": what the queue's printer last said
                                     // (job-printer-state-message); display only

  friend bool operator==(const PrinterSide&, const PrinterSide&) = default;
};

// IPP job states as PrinterSide::state holds them.
inline constexpr std::string_view kPrinterPending = "pending";
inline constexpr std::string_view kPrinterHeld = "held";
inline constexpr std::string_view kPrinterProcessing = "processing";
inline constexpr std::string_view kPrinterStopped = "stopped";
inline constexpr std::string_view kPrinterCanceled = "canceled";
inline constexpr std::string_view kPrinterAborted = "aborted";
inline constexpr std::string_view kPrinterCompleted = "completed";

// The reason of a printer side that ended "aborted" because the printing system no
// longer knows the job (its queue was deleted, its history purged).
inline constexpr std::string_view kReasonJobGone = "job-gone";

// What a network printer ("tcp" jobs) has to do with the job: the agent is waiting
// for it, or it reported a condition when the job was sent.
// JSON (stored and shown alike): {"state", "reasons", "message", "error" (only when
// set), "since", "nextTryAt" (only when set)}.
struct DeviceSide {
  std::string state;                 // "state": kDevice*
  std::vector<std::string> reasons;  // "reasons": "printer-unreachable", or the printer's
                                     // own (printer/tcp_status.h)
  std::string message;               // "message": in words, for people
  std::string error;                 // "error": the connection's error, while unreachable
  SystemTime since;                  // "since": when the wait began (otherwise: when learnt)
  SystemTime next_try_at;            // "nextTryAt": the next try (zero: none set, such as
                                     // for a job waiting behind others)

  friend bool operator==(const DeviceSide&, const DeviceSide&) = default;
};

// DeviceSide states: the job waits for the printer (still "processing"); the printer
// reported a condition that stops it ("error") or does not ("warning") as the job was
// sent.
inline constexpr std::string_view kDeviceWaiting = "waiting";
inline constexpr std::string_view kDeviceError = "error";
inline constexpr std::string_view kDeviceWarning = "warning";

// True for "canceled", "aborted" and "completed": the printer side has ended.
bool IsPrinterSideEnded(std::string_view state);
// True for a printer side that ended "aborted" with kReasonJobGone.
bool IsPrinterSideGone(const PrinterSide& side);

struct JobRecord {
  Job job;                 // "job": as accepted
  JobStatus status;        // "status"
  int64_t attempts = 0;    // "attempts": number of the last attempt started (0..3)
  bool cancelled = false;  // "cancelled": cancellation requested
  // "printer": written only when present; set when processing handed the job to a
  // print queue whose job id is known.
  std::optional<PrinterSide> printer;
  // "device": written only when present; set by processing for jobs to a network
  // printer (DeviceSide). Cleared by a retry.
  std::optional<DeviceSide> device;
  // "seen": a job that ended without printing (NeedsAttention of job_words.h) the user
  // has been shown (the status page's Jobs view), so it no longer asks for attention;
  // written only when true. Cleared by a retry.
  bool seen = false;
  // "spool": while the store runs, the name of the file in its spool folder that holds
  // the job's document (then "payloadBase64" is empty); written only when set. Only
  // the job store reads or sets it.
  std::string spool;

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

struct JobStats {
  int64_t total = 0;
  int64_t queued = 0;
  int64_t processing = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t cancelled = 0;

  friend bool operator==(const JobStats&, const JobStats&) = default;
};

json::Value ToJson(const Job& job);
json::Value ToJson(const JobStatus& status);
json::Value ToJson(const JobRecord& record);
json::Value ToJson(const JobStats& stats);
json::Value ToJson(const PrinterSide& side);
json::Value ToJson(const DeviceSide& device);
// {"queue", "jobId", "state", "reasons", "updatedAt"}: the form the API shows.
json::Value PrinterSideToApiJson(const PrinterSide& side);
// A job's entry in the API's job listing: the job without its payload, title and
// origin ("fromOutside"), with "owner" and "pulled" when set, then its "state",
// "error" (when set) and "updatedAt", "printer" for a job handed to a print queue, and
// "device" for one whose network printer has something to say (DeviceShown).
json::Value SummaryJson(const JobRecord& record);
// The record's device member as the API shows it: a wait only while the job is
// "queued" or "processing".
const DeviceSide* DeviceShown(const JobRecord& record);

// Each fills `*out` from `v` (fields not present keep their zero value); on error
// `*out` is unchanged. Errors are the JSON field readers' texts.
Status FromJson(const json::Value& v, Job* out);
Status FromJson(const json::Value& v, JobStatus* out);
Status FromJson(const json::Value& v, JobRecord* out);
Status FromJson(const json::Value& v, PrinterSide* out);
Status FromJson(const json::Value& v, DeviceSide* out);

// Reads one record's JSON text (a member of the jobs file) by the rules of json::Parse
// and FromJson(JobRecord) with their errors, the first in the order FromJson checks
// the members, without building a document: the text is read as events and each
// text is moved into `out` once. On error `*out` is unchanged.
Status DecodeRecord(std::string_view text, JobRecord* out);

// Reads a submitted job from a request body by the same rules as FromJson over
// json::DecodeObject, without building a document: the body is read as events and the
// payload's text is moved into `out` once (a 16 MiB job costs about its own size).
// "fromOutside", "owner" and "pulled" are not read: the agent decides them. The body must be one
// JSON object; a syntax error, a value of the wrong JSON type for a field, nesting beyond
// json::kMaxDepth or any other value than an object is an error. On error `*out` is unchanged.
Status DecodeJob(std::string_view body, Job* out);

// Bounds on the texts of a job, in bytes: "id" and "clientId" 128, "destination" 64,
// "printerId" 256, "address" 300, "mediaSize" 64. A submission (local or pulled) with
// a text over its bound is refused before anything else is looked at, so that nothing
// of it is stored, logged or sent to an event stream. "title" has no bound of its
// own: it is cut to 255 bytes (printer::JobTitle) when the job is accepted.
// CheckTextBounds: OK, or the first text over its bound in the order above, as
// "id must be at most 128 bytes" (code kInvalidArgument). The JSON form (a tenant's
// claim, before the job is built) counts only members that are strings; anything that
// is not an object is OK here (FromJson reports it).
Status CheckTextBounds(const Job& job);
Status CheckTextBounds(const json::Value& job);
// The same for one member `key` of `bytes` bytes (OK for a member without a bound).
Status CheckTextBound(std::string_view key, size_t bytes);

// What a record keeps of the printing system's and the printer's words: a job's
// "error" at most kMaxErrorBytes (cut at a character boundary), its printer side's
// "reasons" at most kMaxReasonsBytes together (the reasons past that are left out).
// With the bounds above no job's event comes near an event stream's bound.
inline constexpr size_t kMaxErrorBytes = 1024;
inline constexpr size_t kMaxReasonsBytes = 1024;
std::string BoundError(std::string_view error);
std::vector<std::string> BoundReasons(std::vector<std::string> reasons);

// True for the five state names (exact, case-sensitive).
bool IsKnownState(std::string_view state);
// "completed", "failed" or "cancelled": purged when old.
bool IsFinishedState(std::string_view state);

// Every legal change of state; `from` is empty for a job id without a record:
//   (none) -> queued                         acceptance
//   queued -> processing, processing -> processing, processing -> completed,
//   processing -> failed, completed -> completed   processing (the last: what a
//                                            network printer said once it had the job)
//   queued, processing -> queued             recovery at start-up
//   queued, processing, cancelled -> cancelled   cancellation
//   failed, cancelled -> queued              retry
//   completed -> cancelled                   cancellation in the print queue (only
//                                            while its printer side has not ended), or
//                                            of the agent's record alone (once the
//                                            printing system lost the job: job-gone)
//   completed -> queued                      retry (only after the printer side
//                                            ended "aborted" or "canceled")
bool IsValidTransition(std::string_view from, std::string_view to);
// The subset processing may write: queued -> processing, processing -> processing,
// processing -> completed, processing -> failed, completed -> completed.
bool IsProcessingTransition(std::string_view from, std::string_view to);

}  // namespace plovex::jobs
