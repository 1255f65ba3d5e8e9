#include "jobs/job_words.h"

#include <algorithm>
#include <utility>

#include "common/strings.h"
#include "printer/words.h"

namespace plovex::jobs {
namespace {

bool IsTcp(const JobRecord& record) { return record.job.destination == "tcp"; }

// The place named in the words: the queue, "the default printer" or "the printer".
std::string Where(const JobRecord& record) {
  if (IsTcp(record)) return "the printer";
  std::string queue = QueueOf(record);
  return queue.empty() ? "the default printer" : queue;
}

JobWords Words(std::string label, std::string text, std::string_view outcome) {
  return {std::move(label), std::move(text), std::string(outcome), false};
}

std::string With(std::string text, const std::string& why) {
  return why.empty() ? text : text + ": " + why;
}

// The words of a job in its print queue.
JobWords QueueWords(const PrinterSide& side, const std::string& where, const printer::Info* queue) {
  const std::string& state = side.state;
  std::string why = printer::ReasonsWords(side.reasons);
  if (state == kPrinterCompleted || state == kPrinterAborted) {
    if (printer::AnyRefusal(side.reasons)) {
      return Words("Refused", "The printer refused this document", kOutcomeNotPrinted);
    }
    if (state == kPrinterCompleted && !side.message.empty()) {
      // The queue's printer said something last that no reason keyword tells (CUPS's
      // IPP backend ends a job whose document the printer refused "completed", with
      // only "Unable to add document to print job."): not called printed.
      return Words("Ended", where + " ended it, saying: " + side.message, kOutcomeUnknown);
    }
    if (state == kPrinterCompleted) {
      return Words("Printed", With("Printed on " + where, why), kOutcomePrinted);
    }
    if (IsPrinterSideGone(side)) {
      return Words("Gone", With("Gone from " + where, why), kOutcomeUnknown);
    }
    return Words("Not printed", With(where + " ended it without printing", why),
                 kOutcomeNotPrinted);
  }
  if (state == kPrinterCanceled) {
    return Words("Cancelled", "Cancelled in the print queue", kOutcomeNotPrinted);
  }
  // Still in the queue: the queue's own state says why it waits.
  bool blocked = false;
  if (queue != nullptr) {
    std::vector<std::string> reasons = side.reasons;
    reasons.insert(reasons.end(), queue->state_reasons.begin(), queue->state_reasons.end());
    why = printer::ReasonsWords(reasons);
    blocked = std::any_of(queue->state_reasons.begin(), queue->state_reasons.end(),
                          [](const std::string& r) { return printer::NeedsAttention(r); });
  }
  if (state == kPrinterHeld) return Words("Held", With("Held in " + where, why), kOutcomePending);
  if (state == kPrinterStopped) {
    return Words("Stopped", With("Stopped in " + where, why), kOutcomePending);
  }
  if (state == kPrinterProcessing && !blocked) {
    return Words("Printing", With("Printing in " + where, why), kOutcomePending);
  }
  return Words("Waiting", With("Waiting in " + where, why), kOutcomePending);
}

}  // namespace

bool NeedsAttention(const JobRecord& record) {
  const std::string& state = record.status.state;
  if (state == kStateFailed) return true;
  if (state != kStateCompleted || !record.printer) return false;
  const PrinterSide& side = *record.printer;
  if (side.state == kPrinterCanceled || side.state == kPrinterAborted) return true;
  return side.state == kPrinterCompleted && printer::AnyRefusal(side.reasons);
}

std::string QueueOf(const JobRecord& record) {
  if (IsTcp(record)) return "";
  if (record.printer && !record.printer->queue.empty()) return record.printer->queue;
  return record.job.printer_id;
}

bool WaitsInQueue(const JobRecord& record) {
  return record.status.state == kStateCompleted && !IsTcp(record) && record.printer &&
         !IsPrinterSideEnded(record.printer->state);
}

JobWords WordsOf(const JobRecord& record, const printer::Info* queue) {
  const std::string& state = record.status.state;
  const std::string where = Where(record);
  const DeviceSide* device = DeviceShown(record);
  JobWords w;
  if (device != nullptr && device->state == kDeviceWaiting) {
    // Waiting for its network printer, which the agent tries again by itself.
    w = Words("Waiting", device->message.empty() ? "Waiting for the printer" : device->message,
              kOutcomePending);
  } else if (state == kStateQueued) {
    w = Words("Queued", "Waiting to be sent to " + where, kOutcomePending);
  } else if (state == kStateProcessing) {
    w = Words("Sending", "Sending to " + where, kOutcomePending);
  } else if (state == kStateFailed && IsTcp(record) &&
             HasPrefix(record.status.error, "write tcp")) {
    // Connected, and the bytes stopped part-way: the printer may print what it took.
    const std::string why = printer::FailureWords(record.status.error);
    w = Words("Failed", With("Not sent whole to " + where, why), kOutcomeUnknown);
  } else if (state == kStateFailed) {
    const std::string why = printer::FailureWords(record.status.error);
    w = Words("Failed", With("Not sent to " + where, why), kOutcomeNotPrinted);
  } else if (state == kStateCancelled) {
    w = Words("Cancelled", "Cancelled", kOutcomeNotPrinted);
  } else if (state == kStateCompleted && !IsTcp(record) && record.printer) {
    w = QueueWords(*record.printer, where, queue);
  } else if (state == kStateCompleted && device != nullptr && device->state == kDeviceError &&
             !device->message.empty()) {
    // The printer took the bytes and then said it cannot print.
    w = Words("Check the printer", device->message, kOutcomeUnknown);
  } else if (state == kStateCompleted) {
    w = Words("Sent", "Sent to " + where, kOutcomeSent);
  } else {
    w = Words(state, state, kOutcomeUnknown);
  }
  w.attention = NeedsAttention(record);
  return w;
}

namespace {

json::Value WordsJson(const JobRecord& record, const std::vector<printer::Info>* listing) {
  const printer::Info* queue = listing != nullptr && WaitsInQueue(record)
                                   ? printer::FindPrinter(*listing, QueueOf(record))
                                   : nullptr;
  return ToJson(WordsOf(record, queue));
}

}  // namespace

json::Value EntryJson(const JobRecord& record, const std::vector<printer::Info>* listing) {
  json::Value v = SummaryJson(record);
  v["words"] = WordsJson(record, listing);
  return v;
}

json::Value StatusJson(const JobRecord& record, const std::vector<printer::Info>* listing) {
  json::Value v = ToJson(record.status);
  if (record.printer) v["printer"] = PrinterSideToApiJson(*record.printer);
  if (const DeviceSide* device = DeviceShown(record)) v["device"] = ToJson(*device);
  v["words"] = WordsJson(record, listing);
  return v;
}

json::Value ToJson(const JobWords& words) {
  json::Value v = json::Value::object();
  v["label"] = words.label;
  v["text"] = words.text;
  v["outcome"] = words.outcome;
  if (words.attention) v["attention"] = true;
  return v;
}

}  // namespace plovex::jobs
