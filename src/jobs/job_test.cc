#include "jobs/job.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/strings.h"

namespace plovex::jobs {
namespace {

const std::string kStates[] = {"queued", "processing", "completed", "failed", "cancelled"};

TEST(JobTransitionTest, OnlyListedChangesAreValid) {
  const std::set<std::pair<std::string, std::string>> valid = {
      {"", "queued"},  // acceptance
      {"queued", "processing"},
      {"processing", "processing"},  // attempts
      {"processing", "completed"},
      {"processing", "failed"},  // outcome
      {"queued", "queued"},
      {"processing", "queued"},  // recovery
      {"queued", "cancelled"},
      {"processing", "cancelled"},  // cancel
      {"cancelled", "cancelled"},   //
      {"failed", "queued"},
      {"cancelled", "queued"},     // retry
      {"completed", "cancelled"},  // cancelled in the print queue
      {"completed", "queued"},     // retried after the print queue gave up
      {"completed", "completed"},  // what a network printer said once it had the job
  };
  const std::set<std::pair<std::string, std::string>> processing = {
      {"queued", "processing"},      //
      {"processing", "processing"},  // attempts
      {"processing", "completed"},   //
      {"processing", "failed"},      // outcome
      {"completed", "completed"},    // what a network printer said once it had the job
  };
  std::vector<std::string> from = {"", "Queued", "bogus"};
  from.insert(from.end(), std::begin(kStates), std::end(kStates));
  for (const std::string& f : from) {
    for (const std::string& t : kStates) {
      SCOPED_TRACE(f + " -> " + t);
      EXPECT_EQ(IsValidTransition(f, t), valid.count({f, t}) == 1);
      EXPECT_EQ(IsProcessingTransition(f, t), processing.count({f, t}) == 1);
    }
    EXPECT_FALSE(IsValidTransition(f, "")) << f;
    EXPECT_FALSE(IsValidTransition(f, "Cancelled")) << f;
  }
}

TEST(JobStateTest, Names) {
  for (const std::string& s : kStates) EXPECT_TRUE(IsKnownState(s)) << s;
  EXPECT_FALSE(IsKnownState("Queued"));
  EXPECT_FALSE(IsKnownState(""));
  std::set<std::string> finished;
  for (const std::string& s : kStates) {
    if (IsFinishedState(s)) finished.insert(s);
  }
  EXPECT_EQ(finished, (std::set<std::string>{"completed", "failed", "cancelled"}));
}

JobRecord SampleRecord() {
  JobRecord r;
  r.job = {"j<1>", "c&1", "tcp", "", "10.0.0.5:9100", "escpos", "SGk=", 2,
           "A4",   "",    false, "", false,           ""};
  r.status = {"j<1>", "failed", "boom",
              SystemTime(std::chrono::nanoseconds(1'700'000'000'120'000'000))};
  r.attempts = 3;
  r.cancelled = true;
  return r;
}

TEST(JobJsonTest, EncodedFormsInDeclaredOrder) {
  JobRecord r = SampleRecord();
  EXPECT_EQ(json::EncodeBody(ToJson(r)),
            R"({"job":{"id":"j\u003c1\u003e","clientId":"c\u00261","destination":"tcp",)"
            R"("printerId":"","address":"10.0.0.5:9100","contentType":"escpos",)"
            R"("payloadBase64":"SGk=","copies":2,"mediaSize":"A4","title":""},)"
            R"("status":{"id":"j\u003c1\u003e","state":"failed","error":"boom",)"
            R"("updatedAt":"2023-11-14T22:13:20.12Z"},"attempts":3,"cancelled":true})"
            "\n");

  // Every job key is written even when empty; "error" only when set.
  EXPECT_EQ(json::EncodeBody(ToJson(Job{})),
            R"({"id":"","clientId":"","destination":"","printerId":"","address":"",)"
            R"("contentType":"","payloadBase64":"","copies":0,"mediaSize":"","title":""})"
            "\n");
  JobStatus s{"a", "queued", "", SystemTime(std::chrono::seconds(1'700'000'000))};
  EXPECT_EQ(json::EncodeBody(ToJson(s)),
            R"({"id":"a","state":"queued","updatedAt":"2023-11-14T22:13:20Z"})"
            "\n");

  JobStats stats{6, 1, 2, 0, 3, 0};
  EXPECT_EQ(json::EncodeBody(ToJson(stats)),
            R"({"total":6,"queued":1,"processing":2,"completed":0,"failed":3,"cancelled":0})"
            "\n");
}

// The listing entry: no payload, title or origin, its owner; the status after the job.
TEST(JobJsonTest, SummaryLeavesOutThePayload) {
  JobRecord r = SampleRecord();
  r.job.title = "Invoice 7";
  r.job.from_outside = true;
  r.job.owner = "shop";
  EXPECT_EQ(json::EncodeBody(SummaryJson(r)),
            R"({"id":"j\u003c1\u003e","clientId":"c\u00261","destination":"tcp",)"
            R"("printerId":"","address":"10.0.0.5:9100","contentType":"escpos","copies":2,)"
            R"("mediaSize":"A4","owner":"shop","state":"failed","error":"boom",)"
            R"("updatedAt":"2023-11-14T22:13:20.12Z"})"
            "\n");
  r.job.owner.clear();
  r.job.pulled = true;
  EXPECT_FALSE(SummaryJson(r).contains("owner"));
  EXPECT_EQ(SummaryJson(r)["pulled"], true);
  r.printer = PrinterSide{};
  r.printer->queue = "Office";
  EXPECT_EQ(SummaryJson(r)["printer"]["queue"], "Office");
}

TEST(JobJsonTest, RoundTrip) {
  JobRecord in = SampleRecord();
  JobRecord out;
  ASSERT_TRUE(FromJson(ToJson(in), &out).ok());
  EXPECT_EQ(out, in);
}

TEST(JobJsonTest, Reading) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"nulls are absent", R"({"job":null,"status":null,"attempts":null,"cancelled":null})", true},
      {"unknown keys ignored", R"({"extra":[1,2],"job":{"other":true}})", true},
      {"offset time", R"({"status":{"updatedAt":"2023-11-14T23:13:20.5+01:00"}})", true},
      {"attempts as text", R"({"attempts":"2"})", false},
      {"cancelled as number", R"({"cancelled":1})", false},
      {"copies as text", R"({"job":{"copies":"2"}})", false},
      {"copies fractional", R"({"job":{"copies":2.5}})", false},
      {"id as number", R"({"job":{"id":7}})", false},
      {"job not an object", R"({"job":"x"})", false},
      {"status not an object", R"({"status":[]})", false},
      {"bad time", R"({"status":{"updatedAt":"yesterday"}})", false},
      {"time as number", R"({"status":{"updatedAt":5}})", false},
      {"record not an object", R"("x")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRecord r;
    Status s = FromJson(json::Value::parse(c.text), &r);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) {
      EXPECT_FALSE(s.message().empty());
    }
  }

  JobRecord r;
  ASSERT_TRUE(
      FromJson(json::Value::parse(R"({"status":{"updatedAt":"2023-11-14T23:13:20.5+01:00"}})"), &r)
          .ok());
  EXPECT_EQ(FormatRFC3339Nano(r.status.updated_at), "2023-11-14T22:13:20.5Z");
}

}  // namespace
}  // namespace plovex::jobs

namespace plovex::jobs {
namespace {

// The event reader and the document reader agree on every body: same success, same
// job.
TEST(DecodeJobTest, AgreesWithTheDocumentReader) {
  const std::string bodies[] = {
      R"({"id":"a","clientId":"c","destination":"tcp","printerId":"p","address":"h:9100",)"
      R"("contentType":"pdf","payloadBase64":"SGk=","copies":3,"mediaSize":"A4"})",
      R"({"id":"a","copies":2.0,"extra":{"deep":[1,{"id":"nested"}]},"more":[null,true]})",
      R"({"id":"first","id":"second","copies":4,"copies":null})",
      R"({"id":"a","waitForPrinterSeconds":0})",
      R"({"id":"a","waitForPrinterSeconds":601,"waitForPrinterSeconds":null})",
      R"({"waitForPrinterSeconds":"60"})",
      R"({"waitForPrinterSeconds":[60]})",
      R"({"waitForPrinterSeconds":2.5})",
      R"({"id":null,"clientId":"c"} trailing text)",
      R"({})",
      R"({"copies":2.5})",
      R"({"copies":"2"})",
      R"({"copies":9223372036854775808})",
      R"({"id":1})",
      R"({"payloadBase64":["x"]})",
      R"({"mediaSize":{"w":1}})",
      R"({"clientId":true})",
      R"([1,2])",
      R"("text")",
      R"(42)",
      R"(null)",
      R"(true)",
      R"({"id":"a")",
      "",
      "{\"id\":\"caf\xff\"}",
      std::string(json::kMaxDepth + 1, '['),
      "{\"x\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}",
  };
  for (const std::string& body : bodies) {
    Job by_events, by_document;
    by_events.id = by_document.id = "unchanged";
    Status events = DecodeJob(body, &by_events);
    auto doc = json::DecodeObject(body);
    Status document = doc.ok() ? FromJson(*doc, &by_document) : doc.status();
    EXPECT_EQ(events.ok(), document.ok())
        << body << ": " << events.message() << " / " << document.message();
    EXPECT_EQ(by_events, by_document) << body;
  }
}

// What the agent decides of a job ("fromOutside", "owner", "pulled") is kept by the
// job's own form (the jobs file), written only when set, and never taken from a
// submitted body.
TEST(JobJsonTest, WhatTheAgentDecidesIsStoredButNeverSubmitted) {
  struct Case {
    const char* key;
    void (*set)(Job*);
    json::Value value;
  } cases[] = {
      {"fromOutside", [](Job* job) { job->from_outside = true; }, true},
      {"owner", [](Job* job) { job->owner = "shop"; }, "shop"},
      {"pulled", [](Job* job) { job->pulled = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Job job;
    job.id = "p";
    EXPECT_FALSE(ToJson(job).contains(c.key));
    c.set(&job);
    json::Value v = ToJson(job);
    EXPECT_EQ(v[c.key], c.value);
    Job back;
    ASSERT_TRUE(FromJson(v, &back).ok());
    EXPECT_EQ(back, job);

    Job submitted;
    ASSERT_TRUE(DecodeJob(json::Value{{"id", "a"}, {c.key, c.value}}.dump(), &submitted).ok());
    Job plain;
    plain.id = "a";
    EXPECT_EQ(submitted, plain);
  }
  Job back;
  EXPECT_FALSE(FromJson(json::Value{{"fromOutside", "yes"}}, &back).ok());
}

// An app owns the jobs its own token submitted, never by the label "clientId"; a
// record without an owner (the owner of the computer's, or stored by an agent that
// did not record owners) is no app's.
TEST(JobOwnerTest, AnAppOwnsWhatItsTokenSubmittedAndNothingByItsLabel) {
  struct Case {
    const char* owner;
    const char* label;
    Caller caller;
    bool owned;
  } cases[] = {
      {"shop", "shop", Caller::App("shop"), true},
      {"shop", "shop", Caller::App("phone"), false},
      {"phone", "shop", Caller::App("shop"), false},
      {"phone", "shop", Caller::App("phone"), true},
      {"", "shop", Caller::App("shop"), false},
      {"", "", Caller(), false},
      {"", "shop", Caller::ComputerOwner(), true},
      {"phone", "shop", Caller::ComputerOwner(), true},
  };
  for (const Case& c : cases) {
    Job job;
    job.owner = c.owner;
    job.client_id = c.label;
    EXPECT_EQ(OwnedBy(job, c.caller), c.owned)
        << c.owner << "/" << c.label << " for " << c.caller.client_id;
  }
  // A record of an agent that did not record owners reads as the owner of the
  // computer's.
  JobRecord old;
  ASSERT_TRUE(
      DecodeRecord(R"({"job":{"id":"a","clientId":"shop"},"status":{"id":"a"}})", &old).ok());
  EXPECT_FALSE(OwnedBy(old.job, Caller::App("shop")));
  EXPECT_TRUE(OwnedBy(old.job, Caller::ComputerOwner()));
}

}  // namespace
}  // namespace plovex::jobs

namespace plovex::jobs {
namespace {

// A network printer's member: written when present, a wait shown only while the
// job waits, the next try only when there is one.
TEST(DeviceSideJsonTest, FormAndWhenItIsShown) {
  JobRecord r = SampleRecord();
  r.status.state = "processing";
  r.device = DeviceSide{"waiting",
                        {"media-empty-error"},
                        "Label printer at 10.0.0.5: out of labels",
                        "",
                        SystemTime(std::chrono::seconds(1'700'000'000)),
                        SystemTime(std::chrono::seconds(1'700'000'008))};
  EXPECT_EQ(json::EncodeBody(SummaryJson(r)["device"]),
            R"({"state":"waiting","reasons":["media-empty-error"],)"
            R"("message":"Label printer at 10.0.0.5: out of labels",)"
            R"("since":"2023-11-14T22:13:20Z","nextTryAt":"2023-11-14T22:13:28Z"})"
            "\n");
  r.status.state = "cancelled";
  EXPECT_FALSE(SummaryJson(r).contains("device"));
  EXPECT_TRUE(ToJson(r).contains("device"));  // kept with the job
  r.status.state = "completed";
  r.device->state = "error";
  r.device->next_try_at = SystemTime();
  EXPECT_EQ(SummaryJson(r)["device"]["state"], "error");
  EXPECT_FALSE(SummaryJson(r)["device"].contains("nextTryAt"));
  EXPECT_FALSE(SummaryJson(SampleRecord()).contains("device"));

  Job job;
  EXPECT_FALSE(ToJson(job).contains("waitForPrinterSeconds"));
  job.wait_for_printer_seconds = 0;
  EXPECT_EQ(ToJson(job)["waitForPrinterSeconds"], 0);
}

// Each bounded text at its bound passes and one byte more is refused naming it; the
// job and its JSON form (a tenant's claim) are judged alike.
TEST(JobBoundsTest, EachTextAtItsBoundPassesAndOneByteMoreIsRefused) {
  const struct {
    std::string key;
    std::string Job::*member;
    size_t bound;
  } cases[] = {
      {"id", &Job::id, 128},
      {"clientId", &Job::client_id, 128},
      {"destination", &Job::destination, 64},
      {"printerId", &Job::printer_id, 256},
      {"address", &Job::address, 300},
      {"mediaSize", &Job::media_size, 64},
  };
  for (const auto& c : cases) {
    for (size_t size : {c.bound, c.bound + 1}) {
      Job job;
      job.*c.member = std::string(size, 'x');
      const Status of_job = CheckTextBounds(job);
      const Status of_json = CheckTextBounds(ToJson(job));
      if (size == c.bound) {
        EXPECT_TRUE(of_job.ok()) << c.key;
        EXPECT_TRUE(of_json.ok()) << c.key;
      } else {
        EXPECT_EQ(of_job.message(),
                  c.key + " must be at most " + std::to_string(c.bound) + " bytes");
        EXPECT_EQ(of_json.message(), of_job.message());
        EXPECT_TRUE(of_job.Is(Code::kInvalidArgument));
      }
    }
  }
  // The first in order is named; the title and the payload have no bound here.
  Job both;
  both.address = std::string(301, 'a');
  both.id = std::string(129, 'i');
  both.title = std::string(1000, 't');
  both.payload_base64 = std::string(100000, 'A');
  EXPECT_EQ(CheckTextBounds(both).message(), "id must be at most 128 bytes");
  // Members of other types are left to FromJson.
  EXPECT_TRUE(CheckTextBounds(json::Value{{"id", 5}}).ok());
  EXPECT_TRUE(CheckTextBounds(json::Value::array()).ok());
}

TEST(JobBoundsTest, ErrorsAndReasonsAreBounded) {
  EXPECT_EQ(BoundError("lp: failed"), "lp: failed");
  // Cut at a character boundary: "é" (two bytes) does not fit at byte 1024.
  const std::string long_error = std::string(1023, 'e') + "\xC3\xA9" + std::string(5000, 'x');
  EXPECT_EQ(BoundError(long_error), std::string(1023, 'e'));
  std::vector<std::string> reasons = {std::string(600, 'a'), std::string(500, 'b'), "media-empty"};
  EXPECT_EQ(BoundReasons(reasons),
            (std::vector<std::string>{std::string(600, 'a'), "media-empty"}));
  EXPECT_EQ(BoundReasons({"offline", "paused"}), (std::vector<std::string>{"offline", "paused"}));
}

TEST(PrinterSideJsonTest, RoundTripsAndTheApiFormLeavesOutSince) {
  JobRecord r;
  r.job.id = "p1";
  r.job.title = "Invoice 42";
  PrinterSide side;
  side.queue = "Office";
  side.job_id = 42;
  side.state = "processing";
  side.reasons = {"job-printing", "media-empty"};
  side.message = "Out of paper.";
  side.updated_at = SystemTime(std::chrono::seconds(1'700'000'010));
  side.since = SystemTime(std::chrono::seconds(1'700'000'000));
  r.printer = side;
  json::Value v = ToJson(r);
  EXPECT_EQ(v["job"]["title"], "Invoice 42");
  EXPECT_EQ(json::EncodeBody(v["printer"]),
            R"({"queue":"Office","jobId":42,"state":"processing",)"
            R"("reasons":["job-printing","media-empty"],"message":"Out of paper.",)"
            R"("updatedAt":"2023-11-14T22:13:30Z",)"
            R"("since":"2023-11-14T22:13:20Z"})"
            "\n");
  EXPECT_FALSE(PrinterSideToApiJson(side).contains("since"));
  JobRecord back;
  ASSERT_TRUE(FromJson(v, &back).ok());
  EXPECT_EQ(back, r);
  // Without a printer side, no member.
  EXPECT_FALSE(ToJson(JobRecord{}).contains("printer"));
  // A damaged member is an error.
  json::Value bad = v;
  bad["printer"]["reasons"] = "media-empty";
  EXPECT_FALSE(FromJson(bad, &back).ok());

  Job job;
  ASSERT_TRUE(DecodeJob(R"({"id":"a","title":"Report"})", &job).ok());
  EXPECT_EQ(job.title, "Report");
  EXPECT_FALSE(DecodeJob(R"({"id":"a","title":5})", &job).ok());
}

}  // namespace
}  // namespace plovex::jobs

namespace plovex::jobs {
namespace {

// The event reader of stored records and the document reader agree on every text:
// same record, same error (the first in the document reader's order).
TEST(DecodeRecordTest, AgreesWithTheDocumentReader) {
  JobRecord full = SampleRecord();
  full.job.from_outside = true;
  full.job.title = "Invoice \"7\"\n<b>\xe2\x80\xa8";
  full.printer = PrinterSide{"Office",
                             42,
                             "processing",
                             {"job-printing", ""},
                             SystemTime(std::chrono::nanoseconds(1'700'000'010'000'000'001)),
                             SystemTime(std::chrono::seconds(1'700'000'000)),
                             "Out of paper."};
  full.seen = true;
  full.spool = "0123456789abcdef0123456789abcdef";
  full.job.wait_for_printer_seconds = 120;
  full.device = DeviceSide{"waiting",
                           {"printer-unreachable"},
                           "Waiting for the printer at 10.0.0.5",
                           "dial tcp 10.0.0.5:9100: connect: connection refused",
                           SystemTime(std::chrono::seconds(1'700'000'000)),
                           SystemTime(std::chrono::seconds(1'700'000'004))};
  JobRecord large = SampleRecord();
  large.job.payload_base64 = std::string(3 * 4096, 'Q');
  const std::string escaped_long = std::string(5000, 'A') + "\\n\\u00e9\\\"";

  const std::string texts[] = {
      // Whole records as written, compact and indented.
      json::EncodeFile(ToJson(full)),
      json::EncodeBody(ToJson(full)),
      json::EncodeFile(ToJson(large)),
      R"({"job":{"payloadBase64":")" + escaped_long + R"("}})",
      R"({"job":{"payloadBase64":"SGk\u003d\n\t\\\"\ud83d\ude00","title":"caf\u00e9"}})",
      "{\"job\":{\"title\":\"caf\xff\"}}",
      // Empty and absent.
      "{}",
      " \n{ }\t",
      "null",
      R"({"job":null,"status":null,"attempts":null,"cancelled":null,"printer":null,"seen":null})",
      R"({"job":{"id":null,"copies":null,"fromOutside":null},"status":{"updatedAt":null}})",
      R"({"printer":{}})",
      R"({"printer":{"reasons":[null,"a",null],"updatedAt":null,"since":null,"jobId":null}})",
      R"({"device":{},"job":{"waitForPrinterSeconds":null}})",
      R"({"device":{"reasons":["x",null],"nextTryAt":null},"printer":{"reasons":["y"]}})",
      R"({"device":{"state":"waiting"},"device":null})",
      R"({"job":{"waitForPrinterSeconds":30}})",
      R"({"job":{"waitForPrinterSeconds":"30"}})",
      R"({"job":{"waitForPrinterSeconds":1.5}})",
      R"({"device":{"reasons":"media-empty-error"}})",
      R"({"device":{"nextTryAt":"soon"}})",
      R"({"device":{"message":3}})",
      R"({"device":[]})",
      R"({"device":{"state":1},"spool":2})",
      // Unknown keys at every level, whatever they hold.
      R"({"extra":{"job":{"id":5}},"job":{"other":[{"id":7}],"id":"a"},"more":[1,[2,{}]],)"
      R"("status":{"x":{"state":1}},"printer":{"y":null,"z":"w"},"w":true,"v":1.5})",
      "{\"x\":" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') +
          "}",
      "{\"x\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}",
      // Members given twice count as their last value.
      R"({"attempts":"x","attempts":2})",
      R"({"attempts":2,"attempts":null})",
      R"({"job":{"id":5},"job":{"clientId":"c"}})",
      R"({"job":{"id":"a"},"job":null})",
      R"({"job":{"id":"a"},"job":7})",
      R"({"job":7,"job":{"id":"a"}})",
      R"({"printer":{"queue":"q"},"printer":null})",
      R"({"printer":{"reasons":[1]},"printer":{"queue":"q"}})",
      R"({"printer":{"reasons":[1],"reasons":["a"]}})",
      R"({"status":{"updatedAt":"bad","updatedAt":"2023-11-14T22:13:20Z"}})",
      R"({"job":{"copies":"x","copies":3,"id":"a","id":"b"}})",
      // Numbers.
      R"({"job":{"copies":2.0},"attempts":-1,"printer":{"jobId":9223372036854775807}})",
      R"({"job":{"copies":2.5}})",
      R"({"job":{"copies":1e300}})",
      R"({"job":{"copies":9223372036854775808}})",
      R"({"job":{"copies":-9223372036854775809}})",
      R"({"attempts":-0.0})",
      // Wrong types, one per kind of field.
      R"({"job":{"id":7}})",
      R"({"job":{"title":true}})",
      R"({"job":{"address":[]}})",
      R"({"job":{"mediaSize":{"w":1}}})",
      R"({"job":{"copies":"2"}})",
      R"({"job":{"copies":[2]}})",
      R"({"job":{"fromOutside":"yes"}})",
      R"({"cancelled":1})",
      R"({"seen":{}})",
      R"({"spool":7})",
      R"({"spool":null,"seen":true})",
      R"({"attempts":false})",
      R"({"status":{"updatedAt":5}})",
      R"({"status":{"updatedAt":["2023-11-14T22:13:20Z"]}})",
      R"({"status":{"updatedAt":"yesterday"}})",
      R"({"status":{"updatedAt":""}})",
      R"({"status":{"updatedAt":"2023-11-14T23:13:20.5+01:00"}})",
      R"({"printer":{"since":"2023-13-14T22:13:20Z"}})",
      R"({"printer":{"reasons":"media-empty"}})",
      R"({"printer":{"reasons":{"a":1}}})",
      R"({"printer":{"reasons":["a",5,true]}})",
      R"({"printer":{"reasons":["a",["b"]]}})",
      R"({"printer":{"reasons":[{"c":1},2]}})",
      R"({"job":"x"})",
      R"({"job":[{"id":"a"}]})",
      R"({"status":3.5})",
      R"({"status":[]})",
      R"({"printer":false})",
      R"({"printer":[1]})",
      R"("x")",
      R"([{"job":{}}])",
      "42",
      "true",
      // Several errors: the first in the document reader's order, not the text's.
      R"({"attempts":"x","job":{"id":5}})",
      R"({"seen":1,"printer":{"since":"no","jobId":"x"},"status":{"state":1}})",
      R"({"job":{"fromOutside":1,"title":2,"copies":"c","id":[]}})",
      R"({"status":{"updatedAt":"no","error":4}})",
      R"({"printer":{"reasons":[1],"queue":2},"cancelled":"x"})",
      // Not one JSON document.
      "",
      "   ",
      R"({"job":)",
      R"({"job":{"id":"a"})",
      R"({"attempts":1} {})",
      R"({"attempts":1} trailing)",
      "nullx",
      R"({"attempts":01})",
      R"({"job":{"id":"a\x"}})",
      std::string(json::kMaxDepth + 1, '['),
      "{\"job\":{\"x\":" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') +
          "}}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    JobRecord by_events, by_document;
    by_events.job.id = by_document.job.id = "unchanged";
    Status events = DecodeRecord(text, &by_events);
    Result<json::Value> doc = json::Parse(text);
    Status document = doc.ok() ? FromJson(*doc, &by_document) : doc.status();
    EXPECT_EQ(events.ok(), document.ok());
    EXPECT_EQ(events.message(), document.message());
    EXPECT_EQ(events.code(), document.code());
    EXPECT_TRUE(by_events == by_document);
  }

  // The readers do read: a whole record, and the errors are the field readers' texts.
  JobRecord back;
  ASSERT_TRUE(DecodeRecord(json::EncodeFile(ToJson(full)), &back).ok());
  EXPECT_EQ(back, full);
  ASSERT_TRUE(DecodeRecord(json::EncodeFile(ToJson(large)), &back).ok());
  EXPECT_EQ(back, large);
  EXPECT_EQ(DecodeRecord(R"({"attempts":"x","job":{"copies":2.5}})", &back).message(),
            "json: cannot unmarshal number 2.5 into field \"copies\" of type int64");
  EXPECT_EQ(back, large);  // unchanged on error
  EXPECT_EQ(DecodeRecord(R"({"printer":{"reasons":["a",null,7]}})", &back).message(),
            "json: cannot unmarshal number 7 into field \"reasons\" of type string");
  EXPECT_EQ(DecodeRecord(R"({"status":[]})", &back).message(),
            "status: expected a JSON object, got array");
  EXPECT_TRUE(HasPrefix(DecodeRecord(R"({"status":{"updatedAt":"never"}})", &back).message(),
                        "updatedAt: "));
}

}  // namespace
}  // namespace plovex::jobs
