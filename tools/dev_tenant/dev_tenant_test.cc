// The development tenant server: claims in batches, re-offers entries not yet
// acknowledged, checks acknowledgements, and takes jobs from a file and its form.

#include "dev_tenant.h"

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "testing/http_client.h"
#include "testing/temp_dir.h"

namespace plovex::devtenant {
namespace {

using testing::Request;

// Three entries against a batch of 2 keep entry 3 out of the first claim, so the later claims can
// show that only unacknowledged entries are offered.
TEST(DevTenant, ClaimsInBatchesUntilAcknowledged) {
  Options options;
  options.batch = 2;
  options.secret = "s";
  auto tenant = DevTenant::Start(options);
  ASSERT_TRUE(tenant.ok());
  DevTenant& t = **tenant;
  for (int i = 0; i < 3; ++i) t.Add(json::Value{{"id", "j" + std::to_string(i)}});
  auto claim = [&](const std::string& secret) {
    // The secret goes in both the query and the header because the tenant expects it in both
    // places.
    auto r = Request(t.port(), "GET", "/Print_agent/claim?secret=" + secret,
                     "X-Agent-Secret: " + secret + "\r\n");
    EXPECT_TRUE(r);
    return json::Value::parse(r->body);
  };
  EXPECT_EQ(claim("wrong"), (json::Value{{"ok", false}, {"error", "invalid secret"}}));
  json::Value first = claim("s");
  ASSERT_EQ(first["jobs"].size(), 2u);
  // The tenant numbers entries itself from 1, apart from the job's own id, so entry 1 carries job
  // "j0".
  EXPECT_EQ(first["jobs"][0]["id"], 1);
  EXPECT_EQ(first["jobs"][0]["payload"]["id"], "j0");

  // The rows run in order against one tenant. The first two settle entries 1 and 2; the rest must
  // be refused and leave entry 3 unacknowledged, which the claims below rely on. Id 9 is unknown
  // because only 1 to 3 exist.
  struct Ack {
    std::string body;
    int status;
  } acks[] = {
      {R"({"error":"","job_id":1,"secret":"s","status":"done"})", 200},
      {R"({"error":"no paper","job_id":2,"secret":"s","status":"failed"})", 200},
      {R"({"error":"","job_id":3,"secret":"x","status":"done"})", 401},
      {R"({"error":"","job_id":9,"secret":"s","status":"done"})", 404},
      {R"({"error":"","job_id":3,"secret":"s","status":"printed"})", 400},
      {"not json", 400},
  };
  for (const auto& a : acks) {
    auto r = Request(t.port(), "POST", "/Print_agent/ack", "", a.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, a.status) << a.body;
  }
  EXPECT_EQ(t.Get(2)->ack, "failed");
  EXPECT_EQ(t.Get(2)->error, "no paper");
  // Entry 3 was never acknowledged: handed out again, alone.
  json::Value second = claim("s");
  ASSERT_EQ(second["jobs"].size(), 1u);
  EXPECT_EQ(second["jobs"][0]["id"], 3);
  second = claim("s");
  // The first claim stopped at entry 2, so the count of 2 comes from the two claims after the
  // acknowledgements.
  EXPECT_EQ(t.Get(3)->claims, 2);
  // A "failed" acknowledgement counts like "done", so entries 1 and 2 make two.
  EXPECT_EQ(t.Acknowledged(), 2u);
}

// Ids run on across all three sources: 1 and 2 from the file, 3 and 4 from JSON, 5 from the form.
// A rejected file that still used up an id would shift the later ones.
TEST(DevTenant, JobsFromFileJsonAndForm) {
  testing::TempDir dir;
  auto tenant = DevTenant::Start({});
  ASSERT_TRUE(tenant.ok());
  DevTenant& t = **tenant;
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("jobs.json"), R"([{"id":"f1"},{"id":"f2"}])").ok());
  // Valid JSON, but a single object; AddFromFile takes only an array, unlike POST /dev/jobs.
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("object.json"), R"({"id":"f1"})").ok());
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("broken.json"), "[{").ok());
  auto ids = t.AddFromFile(dir.Sub("jobs.json"));
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(t.AddFromFile(dir.Sub("object.json")).ok());
  EXPECT_FALSE(t.AddFromFile(dir.Sub("broken.json")).ok());
  EXPECT_FALSE(t.AddFromFile(dir.Sub("missing.json")).ok());

  auto added = Request(t.port(), "POST", "/dev/jobs", "", R"([{"id":"d1"},{"id":"d2"}])");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201);
  EXPECT_EQ(json::Value::parse(added->body)["ids"], (json::Value{3, 4}));

  auto form =
      Request(t.port(), "POST", "/jobs", "Content-Type: application/x-www-form-urlencoded\r\n",
              "id=form-1&clientId=c&destination=tcp&address=127.0.0.1%3A9100&"
              "contentType=escpos&payload=Hi+%3Cthere%3E&copies=2");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 303);
  json::Value job = t.Get(5)->payload;
  EXPECT_EQ(job["id"], "form-1");
  EXPECT_EQ(job["address"], "127.0.0.1:9100");
  // Form decoding turns "+" into a space and %3C and %3E into angle brackets, so the encoded text
  // is "Hi <there>": 10 bytes, 16 base64 characters with padding.
  EXPECT_EQ(job["payloadBase64"], "SGkgPHRoZXJlPg==");
  EXPECT_EQ(job["copies"], 2);

  // The page lists every entry, escaped.
  auto page = Request(t.port(), "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("form-1"), std::string::npos);
  // Nothing is acknowledged in this test, so the entries still show as waiting.
  EXPECT_NE(page->body.find("waiting"), std::string::npos);
}

}  // namespace
}  // namespace plovex::devtenant
