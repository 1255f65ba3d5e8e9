#pragma once
// What people read about a print job: where it is and why, in words, from its record
// and, while it waits in a print queue, that queue's state (printer/words.h holds
// the words of the IPP reasons and of the print roads' failures). The API carries
// them as each job's "words" member; the status page, the JavaScript client and the
// tray show them and make none of their own.
//
// "Printed" only when the print queue ended the job "completed", no reason says the
// document was refused and the queue's printer said nothing at the end (a message
// such as CUPS's "Unable to add document to print job." is shown instead, as the
// queue's own words: the agent does not judge texts); a job on the TCP road ends
// "Sent to the printer", a job handed to a queue that could not be followed "Sent to
// <queue>": the agent cannot know more.
//
// Record: label, text (outcome)
// - queued: Queued, "Waiting to be sent to Office" (pending)
// - processing: Sending, "Sending to Office" (pending)
// - failed: Failed, "Not sent to Office: <the failure in words>" (not-printed); on the
//   TCP road after a write failed part-way ("write tcp ..."): Failed, "Not sent whole
//   to the printer: <the failure in words>" (unknown: it may print what it took)
// - cancelled: Cancelled, "Cancelled" (not-printed)
// - waiting for its network printer ("device" waiting): Waiting, the device's message
//   ("Waiting for the printer at 10.0.0.7", "Label printer at 10.0.0.7: out of
//   labels") (pending)
// - completed on the TCP road: Sent, "Sent to the printer" (sent); when the printer
//   then said it cannot print ("device" error): Check the printer, the device's
//   message (unknown)
// - completed, not followed in its queue: Sent, "Sent to Office" (sent)
// In the print queue (completed):
// - pending, or not read yet: Waiting, "Waiting in Office[: why]" (pending)
// - held: Held, "Held in Office[: why]" (pending)
// - processing: Printing, "Printing in Office[: why]"; Waiting, "Waiting in Office:
//   why" when the queue's printer needs a person (pending)
// - stopped: Stopped, "Stopped in Office[: why]" (pending)
// - completed: Printed, "Printed on Office[: why]" (printed); with a message of its
//   printer: Ended, "Office ended it, saying: <message>" (unknown)
// - completed or aborted with a refusal reason: Refused, "The printer refused this
//   document" (not-printed)
// - aborted, "job-gone": Gone, "Gone from Office: the print queue no longer has this
//   job" (unknown)
// - aborted otherwise: Not printed, "Office ended it without printing[: why]"
//   (not-printed)
// - canceled: Cancelled, "Cancelled in the print queue" (not-printed)
// "Office" is the queue that has the job now (after a move), else the queue asked
// for, else "the default printer"; on the TCP road "the printer". "why" is the words
// of the job's reasons, then (while the job waits in its queue) of the queue's own.
//
// Thread safety: pure functions over values.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "jobs/job.h"
#include "printer/printer.h"

namespace plovex::jobs {

inline constexpr std::string_view kOutcomePending = "pending";
inline constexpr std::string_view kOutcomePrinted = "printed";
inline constexpr std::string_view kOutcomeSent = "sent";
inline constexpr std::string_view kOutcomeNotPrinted = "not-printed";
inline constexpr std::string_view kOutcomeUnknown = "unknown";

struct JobWords {
  std::string label;       // "label": the state in a word or two
  std::string text;        // "text": where the job is and why, one sentence
  std::string outcome;     // "outcome": one of kOutcome*
  bool attention = false;  // "attention": NeedsAttention(record)

  friend bool operator==(const JobWords&, const JobWords&) = default;
};

// True for a job that ended without printing and was not cancelled through the
// agent: "failed", or "completed" whose print queue cancelled or aborted it, refused
// its document or no longer has it. Such jobs ask for the user's attention (health's
// "attention"), until seen, and may be retried.
bool NeedsAttention(const JobRecord& record);

// `queue`: the printer the record's print queue names as last listed, or nullptr.
JobWords WordsOf(const JobRecord& record, const printer::Info* queue = nullptr);
// {"label", "text", "outcome"} and "attention": true only when set.
json::Value ToJson(const JobWords& words);

// The queue a job's words speak of: the printer side's queue, else the job's
// printer id (empty: the default destination). Empty for a TCP job.
std::string QueueOf(const JobRecord& record);
// True while the words of `record` depend on its queue's state: it waits in its
// print queue (a printer side that has not ended).
bool WaitsInQueue(const JobRecord& record);

// The API's forms of a job with its "words", the queue's state taken from `listing`
// (the printers as last listed; nullptr when not known):
// - EntryJson: the job listing's and the "job" event's entry (SummaryJson).
// - StatusJson: GET /v1/jobs/{id}: the JobStatus, "printer" for a job handed to a
//   print queue.
json::Value EntryJson(const JobRecord& record, const std::vector<printer::Info>* listing);
json::Value StatusJson(const JobRecord& record, const std::vector<printer::Info>* listing);

}  // namespace plovex::jobs
