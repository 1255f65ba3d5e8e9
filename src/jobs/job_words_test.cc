#include "jobs/job_words.h"

#include <optional>

#include <gtest/gtest.h>

namespace plovex::jobs {
namespace {

struct Side {
  const char* state;
  std::vector<std::string> reasons;
  const char* queue = "Office";
  const char* message = "";
};

JobRecord Record(const char* state, std::optional<Side> side = std::nullopt,
                 const char* destination = "system", const char* error = "") {
  JobRecord r;
  r.job.id = "j";
  r.job.destination = destination;
  r.job.printer_id = destination == std::string("tcp") ? "" : "Office";
  r.job.address = destination == std::string("tcp") ? "10.0.0.9:9100" : "";
  r.status.state = state;
  r.status.error = error;
  if (side) {
    PrinterSide s;
    s.queue = side->queue;
    s.job_id = 7;
    s.state = side->state;
    s.reasons = side->reasons;
    s.message = side->message;
    r.printer = s;
  }
  return r;
}

TEST(JobWordsTest, WhereTheJobIsAndWhy) {
  printer::Info paused;
  paused.id = "Office";
  paused.state = "stopped";
  paused.state_reasons = {"paused"};
  printer::Info out_of_paper;
  out_of_paper.id = "Office";
  out_of_paper.state = "processing";
  out_of_paper.state_reasons = {"media-empty-error"};
  printer::Info low;
  low.id = "Office";
  low.state = "processing";
  low.state_reasons = {"toner-low-warning"};

  struct Case {
    const char* name;
    JobRecord record;
    const printer::Info* queue;
    JobWords words;
  } cases[] = {
      {"queued",
       Record("queued"),
       nullptr,
       {"Queued", "Waiting to be sent to Office", "pending", false}},
      {"processing",
       Record("processing"),
       nullptr,
       {"Sending", "Sending to Office", "pending", false}},
      {"failed tcp",
       Record("failed", std::nullopt, "tcp", "dial tcp 10.0.0.9:9100: connect: connection refused"),
       nullptr,
       {"Failed", "Not sent to the printer: the printer refused the connection", "not-printed",
        true}},
      {"failed tcp, part-way through the job",
       Record("failed", std::nullopt, "tcp",
              "write tcp 127.0.0.1:5000->10.0.0.9:9100: connection reset by peer"),
       nullptr,
       {"Failed", "Not sent whole to the printer: the printer closed the connection", "unknown",
        true}},
      {"failed lp",
       Record("failed", std::nullopt, "system",
              "lp: lp: Error - The printer or class does not exist.: exit status 1"),
       nullptr,
       {"Failed", "Not sent to Office: the printer or class does not exist", "not-printed", true}},
      {"cancelled", Record("cancelled"), nullptr, {"Cancelled", "Cancelled", "not-printed", false}},
      {"tcp sent",
       Record("completed", std::nullopt, "tcp"),
       nullptr,
       {"Sent", "Sent to the printer", "sent", false}},
      {"not followed", Record("completed"), nullptr, {"Sent", "Sent to Office", "sent", false}},
      {"paused queue",
       Record("completed", Side{"pending", {}}),
       &paused,
       {"Waiting", "Waiting in Office: the queue is paused", "pending", false}},
      {"pending, queue unknown",
       Record("completed", Side{"pending", {"job-queued"}}),
       nullptr,
       {"Waiting", "Waiting in Office", "pending", false}},
      {"held",
       Record("completed", Side{"held", {"job-hold-until-specified"}}),
       nullptr,
       {"Held", "Held in Office", "pending", false}},
      {"printing",
       Record("completed", Side{"processing", {"job-printing"}}),
       &low,
       {"Printing", "Printing in Office: toner low", "pending", false}},
      {"printer needs paper",
       Record("completed", Side{"processing", {"job-printing"}}),
       &out_of_paper,
       {"Waiting", "Waiting in Office: out of paper", "pending", false}},
      {"the job's reason and the queue's say the same once",
       Record("completed", Side{"pending", {"printer-stopped"}}),
       &paused,
       {"Waiting", "Waiting in Office: the queue is paused", "pending", false}},
      {"stopped",
       Record("completed", Side{"stopped", {"printer-stopped"}}),
       nullptr,
       {"Stopped", "Stopped in Office: the queue is paused", "pending", false}},
      {"printed",
       Record("completed", Side{"completed", {"processing-to-stop-point"}}),
       &paused,
       {"Printed", "Printed on Office", "printed", false}},
      {"printed with warnings",
       Record("completed", Side{"completed", {"job-completed-with-warnings"}}),
       nullptr,
       {"Printed", "Printed on Office: the printer reported warnings", "printed", false}},
      {"completed, the printer said something",
       Record("completed", Side{"completed",
                                {"processing-to-stop-point"},
                                "Office",
                                "Unable to add document to print job."}),
       nullptr,
       {"Ended", "Office ended it, saying: Unable to add document to print job.", "unknown",
        false}},
      {"refused, completed",
       Record("completed", Side{"completed", {"document-format-error"}}),
       nullptr,
       {"Refused", "The printer refused this document", "not-printed", true}},
      {"refused, aborted",
       Record("completed", Side{"aborted", {"document-unprintable-error"}}),
       nullptr,
       {"Refused", "The printer refused this document", "not-printed", true}},
      {"gone",
       Record("completed", Side{"aborted", {"job-gone"}}),
       nullptr,
       {"Gone", "Gone from Office: the print queue no longer has this job", "unknown", true}},
      {"aborted",
       Record("completed", Side{"aborted", {"aborted-by-system"}}),
       nullptr,
       {"Not printed", "Office ended it without printing", "not-printed", true}},
      {"cancelled in cups",
       Record("completed", Side{"canceled", {"processing-to-stop-point"}}),
       nullptr,
       {"Cancelled", "Cancelled in the print queue", "not-printed", true}},
      {"cancelled through the agent",
       Record("cancelled", Side{"canceled", {}}),
       nullptr,
       {"Cancelled", "Cancelled", "not-printed", false}},
      {"moved",
       Record("completed", Side{"pending", {}, "Spare"}),
       nullptr,
       {"Waiting", "Waiting in Spare", "pending", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WordsOf(c.record, c.queue), c.words) << c.name;
    EXPECT_EQ(NeedsAttention(c.record), c.words.attention) << c.name;
  }

  // A job for a network printer: while it waits, and after the printer said it
  // cannot print, its words are the printer's.
  JobRecord waits = Record("processing", std::nullopt, "tcp");
  waits.device = DeviceSide{
      "waiting", {"printer-unreachable"}, "Waiting for the printer at 10.0.0.9", "", {}, {}};
  EXPECT_EQ(WordsOf(waits),
            (JobWords{"Waiting", "Waiting for the printer at 10.0.0.9", "pending", false}));
  JobRecord said = Record("completed", std::nullopt, "tcp");
  said.device = DeviceSide{
      "error", {"media-empty-error"}, "Label printer at 10.0.0.9: out of labels", "", {}, {}};
  EXPECT_EQ(WordsOf(said),
            (JobWords{"Check the printer", "Label printer at 10.0.0.9: out of labels", "unknown",
                      false}));
  said.device->state = "warning";
  EXPECT_EQ(WordsOf(said).text, "Sent to the printer");

  JobRecord default_queue = Record("queued");
  default_queue.job.printer_id = "";
  EXPECT_EQ(WordsOf(default_queue).text, "Waiting to be sent to the default printer");
  EXPECT_EQ(json::EncodeBody(ToJson(WordsOf(Record("failed")))),
            "{\"label\":\"Failed\",\"text\":\"Not sent to Office\",\"outcome\":\"not-printed\","
            "\"attention\":true}\n");
}

}  // namespace
}  // namespace plovex::jobs
