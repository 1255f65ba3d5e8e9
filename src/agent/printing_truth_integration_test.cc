// Jobs followed to the paper, and printers shown as they are: the real agent binary
// against a real IPP Everywhere printer (ippeveprinter) behind a private CUPS with a
// driverless ("everywhere") queue, raw queues to a TCP sink and a device that refuses
// every document.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "jobs/test_page.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/ipp_printer.h"
#include "testing/private_cups.h"
#include "testing/tcp_sink.h"

namespace plovex::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One value feeds both the agent's environment in SetUp and the bearer header below, so the two
// cannot drift apart.
constexpr char kToken[] = "truth-token";
// Ends with its own line break because callers pass it as a block of header lines: Post appends
// Content-Type directly after it.
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

class PrintingTruthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateCups::Installed() || geteuid() != 0) GTEST_SKIP() << "needs cupsd and root";
    if (!IppPrinter::Installed()) {
      GTEST_SKIP() << "ippeveprinter or dbus-daemon missing (cups-ipp-utils, dbus)";
    }
    ASSERT_TRUE(cups_.Start({.refusing_device = true}).ok()) << cups_.ErrorLog();
    Status s = printer_.Start();
    ASSERT_TRUE(s.ok()) << s.message();
    s = cups_.AddEverywhereQueue("Office", printer_.uri());
    ASSERT_TRUE(s.ok()) << s.message() << cups_.ErrorLog();
    agent_ = std::make_unique<AgentProcess>(
        home_.path(), std::map<std::string, std::string>{{"CUPS_SERVER", cups_.socket_path()},
                                                         {"PLOVEX_AGENT_TOKEN", kToken}});
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(agent_->WaitListening()) << agent_->Stderr();
  }

  json Get(const std::string& target) {
    auto r = Request(agent_->port(), "GET", target, kAuth);
    // No reply and any status but 200 both become a null value. Indexing that yields null, so a
    // comparison such as ["state"] == "completed" fails instead of crashing.
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }
  std::optional<HttpReply> Post(const std::string& target, const std::string& body = "") {
    return Request(agent_->port(), "POST", target, kAuth + "Content-Type: application/json\r\n",
                   body);
  }
  std::optional<HttpReply> SubmitPdf(const std::string& id, const std::string& media,
                                     const std::string& title = "") {
    json v = {{"id", id},
              {"clientId", "truth"},
              {"destination", "system"},
              {"printerId", "Office"},
              {"contentType", "pdf"},
              {"payloadBase64", EncodeBase64(jobs::TestPagePdf())},
              {"mediaSize", media},
              {"title", title}};
    return Post("/v1/jobs", v.dump());
  }
  // The job's printer member, or null.
  json PrinterOf(const std::string& id) {
    json job = Get("/v1/jobs/" + id);
    return job.is_object() && job.contains("printer") ? job["printer"] : json();
  }
  template <typename F>
  bool WaitFor(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = Clock::now() + limit;
    // The limit bounds when a new round may start, not the total time, because done() may itself
    // make slow requests.
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last try after the deadline, so a condition that came true during the final sleep still
    // counts.
    return done();
  }
  std::string PrinterState(const std::string& id) {
    json p = PrinterOf(id);
    // The empty string stands for "no printer member yet" and equals no real state, so waiting
    // predicates can compare without a separate check.
    return p.is_object() ? p["state"].get<std::string>() : "";
  }
  json Listed(const std::string& queue) {
    json list = Get("/v1/printers?refresh=1");
    if (!list.is_object()) return json();
    for (const json& p : list["printers"]) {
      if (p["id"] == queue) return p;
    }
    // Null when the queue is not listed; callers test is_object() before reading fields.
    return json();
  }
  std::string Lpstat(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"lpstat"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // The exit status is ignored: callers judge only the text.
    cups_.Run(argv, &out).IgnoreError();
    return out;
  }

  // Members are destroyed in reverse order: the agent goes first, then its home directory, then
  // the printer and CUPS it talks to.
  PrivateCups cups_;
  IppPrinter printer_;
  TempDir home_;
  std::unique_ptr<AgentProcess> agent_;
};

// pdfinfo's "Page size:" line of `path`.
std::string PageSize(const std::string& path) {
  std::string out;
  // Never started; it is here only for its Run helper.
  PrivateCups cups;
  cups.Run({"pdfinfo", path}, &out).IgnoreError();
  const size_t at = out.find("Page size:");
  // Without the line, the whole output is returned so that a failed expectation shows what pdfinfo
  // said.
  if (at == std::string::npos) return out;
  return out.substr(at, out.find('\n', at) - at);
}

TEST_F(PrintingTruthTest, PrinterUpJobReachesThePaperInTheSizeAsked) {
  // A web app following the job through the event stream sees it to the paper.
  HttpConnection events("127.0.0.1", agent_->port());
  // The stream is opened and its 200 read before the job is submitted; otherwise the first
  // "queued" event could be missed.
  ASSERT_TRUE(events.Send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"));
  auto head = events.Read();
  ASSERT_TRUE(head && head->status == 200);

  auto r = SubmitPdf("up-1", "legal", "Invoice 42");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  std::vector<std::string> seen;  // "state" or "state/printer state", in order
  for (auto end = Clock::now() + 60s; Clock::now() < end;) {
    auto event = events.ReadEvent(5s);
    // A quiet 5 seconds is not a failure; only the 60-second loop limit ends the wait.
    if (!event || event->event != "job") continue;
    json job = json::parse(event->data);
    if (job["id"] != "up-1") continue;
    std::string step = job["state"];
    // The two states are joined because they move separately: a job the agent has completed while
    // the printer still works on it reads "completed/processing".
    if (job.contains("printer")) step += "/" + job["printer"]["state"].get<std::string>();
    // Only neighbouring repeats are dropped, so a return to an earlier step would still show.
    if (seen.empty() || seen.back() != step) seen.push_back(step);
    if (step == "completed/completed") break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "queued");
  // Matches the whole entry, so there must be a "processing" event that carries no printer member
  // yet.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "processing"), seen.end());
  EXPECT_EQ(seen.back(), "completed/completed") << ::testing::PrintToString(seen);
  ASSERT_TRUE(WaitFor([&] { return PrinterState("up-1") == "completed"; }))
      << Get("/v1/jobs/up-1").dump() << cups_.ErrorLog() << printer_.Log();
  json p = PrinterOf("up-1");
  EXPECT_EQ(p["queue"], "Office");
  EXPECT_GT(p["jobId"].get<int64_t>(), 0);
  EXPECT_TRUE(p["reasons"].is_array());
  EXPECT_EQ(Get("/v1/jobs/up-1")["state"], "completed");
  // The listing entry carries it too.
  json list = Get("/v1/jobs");
  ASSERT_EQ(list["jobs"].size(), 1u);
  EXPECT_EQ(list["jobs"][0]["printer"]["state"], "completed");

  // front() below needs a non-empty list. The entries are file paths, which PageSize opens: at 72
  // points per inch, 8.5 x 14 inches gives 612 x 1008.
  ASSERT_TRUE(WaitFor([&] { return !printer_.Received().empty(); }));
  const std::string doc = printer_.Received().front();
  // Legal: 8.5 x 14 inches.
  EXPECT_NE(PageSize(doc).find("612 x 1008 pts"), std::string::npos) << PageSize(doc);
  // The title, not a spool name, names the job (the printer files it as
  // "N-invoice_42.pdf").
  EXPECT_NE(doc.find("-invoice_42."), std::string::npos) << doc;
}

TEST_F(PrintingTruthTest, PrinterDetailsListWhatThePrinterAdvertises) {
  json entry = Get("/v1/printers/Office");
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["id"], "Office");
  EXPECT_EQ(entry["state"], "idle");
  EXPECT_EQ(entry["accepting"], true);
  std::vector<std::string> labels;
  for (const json& m : entry["media"]) labels.push_back(m["label"]);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"#10", "A4", "DL", "Legal", "Letter"}))
      << entry.dump();
  for (const json& m : entry["media"]) {
    if (m["label"] == "Letter") {
      EXPECT_EQ(m["name"], "na_letter_8.5x11in");
      EXPECT_DOUBLE_EQ(m["widthMm"].get<double>(), 215.9);
      EXPECT_DOUBLE_EQ(m["heightMm"].get<double>(), 279.4);
    }
  }
  EXPECT_EQ(entry["defaultMedia"], "na_letter_8.5x11in");
  EXPECT_TRUE(entry["documentFormats"].is_array());
  EXPECT_TRUE(entry.contains("colorSupported"));
  EXPECT_TRUE(entry.contains("duplexSupported"));
  // The listing's capabilities are the printer's own, in its order.
  EXPECT_EQ(entry["mediaSizes"], json({"A4", "#10", "DL", "Legal", "Letter"}));
  EXPECT_EQ(entry["contentTypes"], json({"pdf"}));
  EXPECT_FALSE(entry.contains("isRaw"));

  auto missing = Request(agent_->port(), "GET", "/v1/printers/office", kAuth);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["message"], "printer not found");
}

TEST_F(PrintingTruthTest, StoppedPrinterIsNotReportedAsPrinted) {
  // Stopped only now because SetUp needs a live printer to create the queue.
  printer_.Stop();
  auto r = SubmitPdf("off-1", "a4");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  // Handed over, but the printer side neither completes nor goes quiet.
  ASSERT_TRUE(WaitFor([&] {
    json p = PrinterOf("off-1");
    return p.is_object() && !p["reasons"].empty();
  })) << Get("/v1/jobs/off-1").dump();
  // The agent's own state ends at the handover to CUPS; whether paper came out is told only by the
  // printer member.
  EXPECT_EQ(Get("/v1/jobs/off-1")["state"], "completed");
  // Gives a false "completed" time to appear; checking at once could pass too early.
  std::this_thread::sleep_for(3s);
  json p = PrinterOf("off-1");
  EXPECT_NE(p["state"], "completed") << p.dump();
  // The listing shows the printer as it is.
  EXPECT_TRUE(WaitFor([&] {
    json entry = Listed("Office");
    // Either sign will do: a state other than idle, or an idle printer with reasons attached.
    return entry.is_object() && (entry["state"] != "idle" || !entry["stateReasons"].empty());
  })) << Listed("Office").dump();

  // Still in its queue: cancelled through the agent, and gone from CUPS.
  auto cancel = Post("/v1/jobs/off-1/cancel");
  ASSERT_TRUE(cancel);
  // Accepted although the agent's state was already "completed", because the job had not ended on
  // the CUPS side.
  EXPECT_EQ(cancel->status, 200) << cancel->body;
  // Two spellings are in use: the agent's job state is "cancelled", while the printer state
  // follows IPP's "canceled".
  EXPECT_EQ(json::parse(cancel->body)["state"], "cancelled");
  EXPECT_TRUE(WaitFor([&] { return PrinterState("off-1") == "canceled"; }));
  EXPECT_EQ(Lpstat({"-o", "Office"}), "");
}

TEST_F(PrintingTruthTest, PausedQueueShowsStoppedAndItsJobIsCancelledOrRetried) {
  // cupsdisable stops printing but not accepting, so the job below is still taken with 202 and
  // then waits.
  ASSERT_TRUE(cups_.Run({"cupsdisable", "Office"}).ok());
  EXPECT_TRUE(WaitFor([&] {
    json entry = Listed("Office");
    if (!entry.is_object() || entry["state"] != "stopped") return false;
    const json& reasons = entry["stateReasons"];
    return std::find(reasons.begin(), reasons.end(), "paused") != reasons.end();
  })) << Listed("Office").dump();

  auto r = SubmitPdf("held-1", "A4", "Quarterly report");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202);
  ASSERT_TRUE(WaitFor([&] { return PrinterOf("held-1").is_object(); }))
      << Get("/v1/jobs/held-1").dump();
  EXPECT_EQ(PrinterState("held-1"), "pending");
  // lpq shows the job by its title.
  std::string lpq;
  cups_.Run({"lpq", "-P", "Office"}, &lpq).IgnoreError();
  EXPECT_NE(lpq.find("Quarterly report"), std::string::npos) << lpq;
  // Not ended: no retry yet.
  auto early = Post("/v1/jobs/held-1/retry");
  ASSERT_TRUE(early);
  // Retry needs an ended job. The aborted job in the next test gets the reverse: cancel answers
  // 409 and retry works.
  EXPECT_EQ(early->status, 409);

  auto cancel = Post("/v1/jobs/held-1/cancel");
  ASSERT_TRUE(cancel);
  ASSERT_EQ(cancel->status, 200) << cancel->body;
  EXPECT_TRUE(WaitFor([&] { return PrinterState("held-1") == "canceled"; }));
  EXPECT_EQ(Lpstat({"-o", "Office"}), "");

  // The queue resumes; the cancelled job is retried and prints.
  ASSERT_TRUE(cups_.Run({"cupsenable", "Office"}).ok());
  auto retry = Post("/v1/jobs/held-1/retry");
  ASSERT_TRUE(retry);
  ASSERT_EQ(retry->status, 200) << retry->body;
  // The printer state was "canceled" before the retry, so "completed" can only come from the new
  // attempt.
  ASSERT_TRUE(WaitFor([&] { return PrinterState("held-1") == "completed"; }))
      << Get("/v1/jobs/held-1").dump();
  EXPECT_TRUE(WaitFor([&] { return !printer_.Received().empty(); }));
}

TEST_F(PrintingTruthTest, JobAbortedByCupsIsRetriedAndPrints) {
  // CUPS aborts a job whose printer does not answer within 2 seconds.
  ASSERT_TRUE(cups_
                  .Run({"lpadmin", "-p", "Office", "-o", "printer-error-policy=abort-job", "-v",
                        printer_.uri() + "?contimeout=2"})
                  .ok());
  printer_.Stop();
  auto r = SubmitPdf("abort-1", "a4");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202);
  // Twice the default limit, as CUPS must first give up on the printer.
  ASSERT_TRUE(WaitFor([&] { return PrinterState("abort-1") == "aborted"; }, 120s))
      << Get("/v1/jobs/abort-1").dump() << cups_.ErrorLog();
  EXPECT_EQ(Get("/v1/jobs/abort-1")["state"], "completed");
  // Ended without paper: no cancel, but a retry.
  auto cancel = Post("/v1/jobs/abort-1/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 409);

  // The queue keeps the device URI set above, so the restarted printer has to answer at the same
  // address, and before the retry is sent.
  ASSERT_TRUE(printer_.Start().ok());
  ASSERT_TRUE(cups_.Run({"cupsenable", "Office"}).ok());
  auto retry = Post("/v1/jobs/abort-1/retry");
  ASSERT_TRUE(retry);
  ASSERT_EQ(retry->status, 200) << retry->body;
  // The retry puts the same id back at the start of its life, so the states are followed again
  // under "abort-1".
  EXPECT_EQ(json::parse(retry->body)["state"], "queued");
  ASSERT_TRUE(WaitFor([&] { return PrinterState("abort-1") == "completed"; }, 120s))
      << Get("/v1/jobs/abort-1").dump() << cups_.ErrorLog();
  EXPECT_TRUE(WaitFor([&] { return !printer_.Received().empty(); }));
}

// What the printing system did to a job, and what the agent says of it: one table,
// its rows run side by side on one scheduler (a queue each), then the scheduler going
// away and coming back.
TEST_F(PrintingTruthTest, PrinterSideScenarios) {
  // The receipt printer, and the device of the queues whose jobs never reach one.
  TcpSink sink, nowhere;
  enum class Kind { kRaw, kPaused, kHeld, kRefusing, kOffice };
  struct Row {
    const char* scenario;
    const char* queue;
    Kind kind;
    const char* content;  // a job's content type, or "test" for the test print
    const char* media;
    const char* sides;
    std::vector<std::string> in_cups;  // run once the job is in its queue ("{job}": QUEUE-ID)
    int answer;                        // of the submission or the test print
    const char* refusal;
    const char* printer_state;  // where the printer side ends (or stays)
    const char* reason;         // one of its reasons ("": any)
    const char* queue_after;    // the queue that has the job then
    const char* control;        // then "cancel" or "retry" ("": none)
    int control_answer;
    const char* control_state;
  };
  const Row rows[] = {
      {"paused queue",
       "Paused",
       Kind::kPaused,
       "escpos",
       "",
       "",
       {},
       202,
       "",
       "pending",
       "",
       "Paused",
       "cancel",
       200,
       "cancelled"},
      {"held job",
       "Held",
       Kind::kHeld,
       "escpos",
       "",
       "",
       {},
       202,
       "",
       "held",
       "job-hold-until-specified",
       "Held",
       "",
       0,
       ""},
      {"cancel in CUPS",
       "Cancelled",
       Kind::kHeld,
       "escpos",
       "",
       "",
       {"cancel", "{job}"},
       202,
       "",
       "canceled",
       "",
       "Cancelled",
       "retry",
       200,
       "queued"},
      {"refused document",
       "Refusing",
       Kind::kRefusing,
       "escpos",
       "",
       "",
       {},
       202,
       "",
       "aborted",
       "document-format-error",
       "Refusing",
       "retry",
       200,
       "queued"},
      {"deleted queue",
       "Deleted",
       Kind::kPaused,
       "escpos",
       "",
       "",
       {"lpadmin", "-x", "Deleted"},
       202,
       "",
       "aborted",
       "job-gone",
       "Deleted",
       "cancel",
       200,
       "cancelled"},
      {"lpmove",
       "MoveFrom",
       Kind::kPaused,
       "escpos",
       "",
       "",
       {"lpmove", "{job}", "MoveTo"},
       202,
       "",
       "pending",
       "",
       "MoveTo",
       "",
       0,
       ""},
      {"raw queue test page",
       "Receipt",
       Kind::kRaw,
       "test",
       "",
       "",
       {},
       200,
       "",
       "",
       "",
       "",
       "",
       0,
       ""},
      {"unsupported media on pdf",
       "Office",
       Kind::kOffice,
       "pdf",
       "A5",
       "",
       {},
       400,
       "media size A5 is not offered by Office",
       "",
       "",
       "",
       "",
       0,
       ""},
      {"two-sided on a one-sided printer",
       "Office",
       Kind::kOffice,
       "pdf",
       "A4",
       "two-sided-long-edge",
       {},
       400,
       "two-sided printing is not offered by Office",
       "",
       "",
       "",
       "",
       0,
       ""},
  };
  // The queues, and the one the moved job goes to.
  auto make = [&](const std::string& queue, Kind kind) {
    switch (kind) {
      case Kind::kOffice:
        return Status::OK();
      case Kind::kRefusing:
        return cups_.AddRefusingQueue(queue);
      default:
        break;
    }
    const int port = kind == Kind::kRaw ? sink.port() : nowhere.port();
    if (Status s = cups_.AddRawQueue(queue, port); !s.ok()) return s;
    if (kind == Kind::kPaused) return cups_.Run({"cupsdisable", queue});
    if (kind == Kind::kHeld) {
      return cups_.Run({"lpadmin", "-p", queue, "-o", "job-hold-until-default=indefinite"});
    }
    return Status::OK();
  };
  for (const Row& row : rows) ASSERT_TRUE(make(row.queue, row.kind).ok()) << row.scenario;
  ASSERT_TRUE(make("MoveTo", Kind::kPaused).ok());
  // The agent's listing knows them (the test print resolves in it).
  ASSERT_TRUE(Listed("MoveTo").is_object());

  std::vector<std::string> ids;
  for (const Row& row : rows) {
    const std::string id = std::string("row-") + std::to_string(ids.size());
    ids.push_back(id);
    std::optional<HttpReply> r;
    if (std::string(row.content) == "test") {
      r = Post(std::string("/v1/printers/") + row.queue + "/test");
    } else {
      json v = {{"id", id},
                {"clientId", "truth"},
                {"destination", "system"},
                {"printerId", row.queue},
                {"contentType", row.content},
                {"payloadBase64",
                 EncodeBase64(std::string(row.content) == "pdf" ? std::string(jobs::TestPagePdf())
                                                                : std::string("\x1b@receipt\n"))},
                {"mediaSize", row.media}};
      if (*row.sides) v["sides"] = row.sides;
      r = Post("/v1/jobs", v.dump());
    }
    ASSERT_TRUE(r) << row.scenario;
    EXPECT_EQ(r->status, row.answer) << row.scenario << ": " << r->body;
    if (*row.refusal) {
      EXPECT_EQ(json::parse(r->body)["message"], row.refusal) << row.scenario;
      EXPECT_EQ(Request(agent_->port(), "GET", "/v1/jobs/" + id, kAuth)->status, 404);
    }
  }
  // Once each job is in its queue, what is done to it there.
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].in_cups.empty()) continue;
    ASSERT_TRUE(WaitFor([&] { return PrinterOf(ids[i]).is_object(); }))
        << rows[i].scenario << ": " << Get("/v1/jobs/" + ids[i]).dump();
    const json side = PrinterOf(ids[i]);
    const std::string job =
        side["queue"].get<std::string>() + "-" + std::to_string(side["jobId"].get<int64_t>());
    std::vector<std::string> argv = rows[i].in_cups;
    for (std::string& a : argv) {
      if (a == "{job}") a = job;
    }
    ASSERT_TRUE(cups_.Run(argv).ok()) << rows[i].scenario << cups_.ErrorLog();
  }
  // Where each printer side ends (the scheduler forgets a deleted queue's job: the
  // agent gives it up after a minute).
  auto reached = [&](size_t i) {
    const Row& row = rows[i];
    if (!*row.printer_state) return true;
    const json side = PrinterOf(ids[i]);
    if (!side.is_object() || side["state"] != row.printer_state ||
        side["queue"] != row.queue_after) {
      return false;
    }
    const json& reasons = side["reasons"];
    return !*row.reason || std::find(reasons.begin(), reasons.end(), row.reason) != reasons.end();
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_TRUE(WaitFor([&] { return reached(i); }, 120s))
        << rows[i].scenario << ": " << Get("/v1/jobs/" + ids[i]).dump() << cups_.ErrorLog();
    if (*rows[i].printer_state) {
      EXPECT_EQ(Get("/v1/jobs/" + ids[i])["state"], "completed") << rows[i].scenario;
    }
  }
  // The refused document's message is the printer's, for display.
  EXPECT_EQ(Get("/v1/jobs/row-3")["printer"]["message"], "The printer cannot print this document")
      << Get("/v1/jobs/row-3").dump();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    if (!*row.control) continue;
    auto r = Post("/v1/jobs/" + ids[i] + "/" + row.control);
    ASSERT_TRUE(r) << row.scenario;
    EXPECT_EQ(r->status, row.control_answer) << row.scenario << ": " << r->body;
    EXPECT_EQ(json::parse(r->body)["state"], row.control_state) << row.scenario;
  }
  // The raw queue is shown as one and got the ESC/POS test, not a PDF page.
  ASSERT_TRUE(sink.WaitForConnections(1, 30s))
      << cups_.ErrorLog() << Lpstat({"-o"}) << Lpstat({"-p"}) << Lpstat({"-W", "completed", "-o"});
  EXPECT_EQ(sink.Received().front(), jobs::kEscPosTest);
  json receipt = Listed("Receipt");
  EXPECT_EQ(receipt["isRaw"], true) << receipt.dump();
  EXPECT_EQ(receipt["contentTypes"], json({"escpos", "zpl", "tspl", "dpl", "raw"}));
  EXPECT_EQ(receipt["mediaSizes"], json::array());
  json paused = Listed("Paused");
  EXPECT_EQ(paused["state"], "stopped") << paused.dump();

  // The scheduler goes away: an error everywhere, said once on the event stream.
  HttpConnection events("127.0.0.1", agent_->port());
  ASSERT_TRUE(events.Send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"));
  auto head = events.Read(10s, true);
  ASSERT_TRUE(head && head->status == 200);
  cups_.Halt();
  const std::string down = "printing system is not running";
  for (const char* target : {"/v1/printers?refresh=1", "/v1/printers", "/v1/printers/Office"}) {
    auto r = Request(agent_->port(), "GET", target, kAuth);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 502) << target << ": " << r->body;
    EXPECT_EQ(json::parse(r->body)["message"], down) << target;
  }
  auto test = Post("/v1/printers/Receipt/test");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->status, 502) << test->body;
  json diagnostics = Get("/v1/diagnostics");
  EXPECT_EQ(diagnostics["checks"][0]["passed"], false) << diagnostics.dump();
  EXPECT_EQ(diagnostics["checks"][0]["message"], down);
  EXPECT_FALSE(Get("/v1/health").contains("printerCount"));
  // Printers events until the one that says the scheduler is back.
  ASSERT_TRUE(cups_.Resume().ok()) << cups_.ErrorLog();
  EXPECT_TRUE(WaitFor([&] { return Listed("Office").is_object(); }));
  std::vector<json> said;  // the data of every "printers" event
  int printer_events = 0;
  for (auto end = Clock::now() + 30s; Clock::now() < end;) {
    auto event = events.ReadEvent(5s);
    if (!event) continue;
    if (event->event == "printer") ++printer_events;
    if (event->event != "printers") continue;
    said.push_back(json::parse(event->data));
    if (said.back()["error"].is_null()) break;
  }
  EXPECT_EQ(said, (std::vector<json>{{{"error", down}}, {{"error", nullptr}}}));
  // The return is no burst of printer events: those of its listing would follow at once.
  auto next = events.ReadEvent(1500ms);
  EXPECT_TRUE(!next || next->event != "printer") << next->event << " " << next->data;
  EXPECT_EQ(printer_events, 0);
}

}  // namespace
}  // namespace plovex::testing
