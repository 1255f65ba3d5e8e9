#include "jobs/job_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/file_util.h"
#include "common/json.h"
#include "testing/captured_log.h"

namespace plovex::jobs {
namespace {

namespace fs = std::filesystem;

// Whole seconds since the Unix epoch, so At(0) is a cut-off before any record these tests use.
SystemTime At(int64_t seconds) { return SystemTime(std::chrono::seconds(seconds)); }
const SystemTime kBase = At(1'700'000'000);  // 2023-11-14T22:13:20Z

// The jobs file as one JSON object: ids in ascending byte order, records as encoded.
json::Value FileDoc(const std::vector<JobRecord>& records) {
  // std::map compares strings byte by byte as unsigned values, which gives digits, then capitals,
  // then small letters: "10", "9", "A1", "a". The map holds pointers into `records`, which
  // outlives it.
  std::map<std::string, const JobRecord*> sorted;
  // If two records share an id, the later one replaces the earlier, as the file has one entry for
  // each key.
  for (const JobRecord& r : records) sorted[r.job.id] = &r;
  json::Value doc = json::Value::object();
  for (const auto& [id, r] : sorted) doc[id] = ToJson(*r);
  return doc;
}

// A store whose file is rewritten at every change below this size: its text shows each
// change at once, and a save can be made to fail (a folder where its temporary file
// goes).
constexpr uint64_t kRewritten = 256u << 10;

JobStoreOptions Rewritten() {
  JobStoreOptions options;
  options.small_store_bytes = kRewritten;
  return options;
}

class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "jobstore-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and `tmpl` holds the real directory name only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data/jobs.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<JobStore> Open() {
    Result<std::unique_ptr<JobStore>> store = NewJobStore(path_, Rewritten());
    EXPECT_TRUE(store.ok()) << store.status().message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  void WriteRaw(const std::string& text) {
    // A test may seed the file before any store has run, when "data" does not exist yet. Creating
    // a directory that is already there is not an error.
    fs::create_directories(fs::path(path_).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // store opened next sees the whole text.
    std::ofstream(path_, std::ios::binary) << text;
  }

  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // the same here.
  std::string ReadRaw() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A jobs file holding `records`, written without the store.
  void WriteRecords(const std::vector<JobRecord>& records) {
    // Goes through the general encoder instead of EncodeJobsFile, so a mistake in the store's own
    // encoding cannot hide by being used on both sides of a test.
    WriteRaw(json::EncodeFile(FileDoc(records)));
  }

  std::string dir_;
  std::string path_;
};

// A complete record in a chosen state and at a chosen time, for seeding files with states that
// could not be reached directly through the store. The payload is Base64 for "Hi", and the error,
// attempts and flags keep their defaults.
JobRecord Record(std::string id, std::string state, SystemTime at, std::string client = "c1") {
  JobRecord r;
  // The id is copied here and moved into the status below; moving it here would leave the status
  // with an unspecified id.
  r.job.id = id;
  r.job.client_id = std::move(client);
  r.job.destination = "tcp";
  r.job.content_type = "escpos";
  r.job.payload_base64 = "SGk=";
  r.job.copies = 1;
  r.status.id = std::move(id);
  r.status.state = std::move(state);
  r.status.updated_at = at;
  return r;
}

// A valid submission for Create. The payload decodes to the nine bytes "%PDF-1.1" and a newline,
// which other tests compare with the document file.
Job SmallJob(std::string id) {
  Job j;
  j.id = std::move(id);
  j.client_id = "c1";
  j.destination = "system";
  j.content_type = "pdf";
  j.payload_base64 = "JVBERi0xLjEK";
  j.copies = 1;
  return j;
}

// The record of `id` with its document, as Base64 in its payload (which Get leaves
// out).
std::optional<JobRecord> Whole(const JobStore& store, std::string_view id) {
  std::optional<JobRecord> r = store.Get(id);
  if (!r) return r;
  // When there is no document to read, as for a completed job, the payload stays as Get returned
  // it, so the result can still be compared with a record whose payload is empty.
  if (Result<std::string> document = store.ReadDocument(id); document.ok()) {
    r->job.payload_base64 = EncodeBase64(*document);
  }
  return r;
}

// A document's bytes: held by the store, or in its spool file.
std::string Bytes(const JobStore::Document& document) {
  if (document.bytes) return *document.bytes;
  Result<std::string> text = ReadFile(document.path);
  return text.ok() ? *text : "(" + text.status().message() + ")";
}

// Keeps the order it is given, so comparing the result with a literal list checks the sort order
// of List as well as its contents.
std::vector<std::string> Ids(const std::vector<JobRecord>& records) {
  std::vector<std::string> ids;
  for (const JobRecord& r : records) ids.push_back(r.job.id);
  return ids;
}

// Pins the exact bytes of the saved file. The input differs from the canonical form in each way
// that must be normalized: "9" comes before "10", 09:35:56+01:00 must become 08:35:56Z, the
// fraction .123400 must lose its trailing zeros, and "title" is absent but must be written as "".
// An empty error is left out, while other empty strings stay.
TEST_F(JobStoreTest, FileFormatByteForByte) {
  // Written compactly, out of order, with an offset time; saved in the canonical form.
  WriteRaw(
      R"({"9":{"job":{"id":"9","clientId":"c1","destination":"system","printerId":"Office",)"
      R"("address":"","contentType":"pdf","payloadBase64":"JVBE","copies":1,"mediaSize":"a4"},)"
      R"("status":{"id":"9","state":"queued","updatedAt":"2026-11-14T09:35:56+01:00"},)"
      R"("attempts":0,"cancelled":false},)"
      R"("10":{"job":{"id":"10","clientId":"c<2>","destination":"tcp","printerId":"",)"
      R"("address":"10.0.0.5:9100","contentType":"escpos","payloadBase64":"SGk=","copies":2,)"
      R"("mediaSize":""},"status":{"id":"10","state":"failed","error":"dial: a & b",)"
      R"("updatedAt":"2026-11-14T08:35:56.123400Z"},"attempts":3,"cancelled":false}})");
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Purge(At(0)).ok());  // saves without removing anything
  ASSERT_TRUE(store->Fold().ok());        // as at a stop: the documents inside
  EXPECT_EQ(ReadRaw(), R"({
  "10": {
    "job": {
      "id": "10",
      "clientId": "c\u003c2\u003e",
      "destination": "tcp",
      "printerId": "",
      "address": "10.0.0.5:9100",
      "contentType": "escpos",
      "payloadBase64": "SGk=",
      "copies": 2,
      "mediaSize": "",
      "title": ""
    },
    "status": {
      "id": "10",
      "state": "failed",
      "error": "dial: a \u0026 b",
      "updatedAt": "2026-11-14T08:35:56.1234Z"
    },
    "attempts": 3,
    "cancelled": false
  },
  "9": {
    "job": {
      "id": "9",
      "clientId": "c1",
      "destination": "system",
      "printerId": "Office",
      "address": "",
      "contentType": "pdf",
      "payloadBase64": "JVBE",
      "copies": 1,
      "mediaSize": "a4",
      "title": ""
    },
    "status": {
      "id": "9",
      "state": "queued",
      "updatedAt": "2026-11-14T08:35:56Z"
    },
    "attempts": 0,
    "cancelled": false
  }
})");
}

// EncodeJobsFile builds the text from pieces instead of encoding one big document, so it is
// compared with the encoder on the awkward cases: unsorted input, ids that need escaping, and
// payloads both plain and in need of escaping.
TEST_F(JobStoreTest, EncodingMatchesEncoder) {
  // The kept pieces must give exactly what the encoder gives for the whole map.
  std::vector<JobRecord> records = {Record("b", "queued", kBase), Record("A1", "failed", kBase),
                                    Record("a<&>\u2028", "cancelled", kBase),
                                    Record("10", "processing", kBase)};
  records[1].status.error = "x\ny\"z";
  records[2].job.payload_base64 = std::string(100000, 'Q');     // spliced in verbatim
  records[3].job.payload_base64 = "hand-edited <&>\n\"text\"";  // through the encoder
  std::string expected = json::EncodeFile(FileDoc(records));
  // Compared inside EXPECT_TRUE so that a mismatch prints the first 2000 characters and not two
  // strings of over 100,000.
  EXPECT_TRUE(EncodeJobsFile(records) == expected) << expected.substr(0, 2000);
  EXPECT_EQ(EncodeJobsFile({}), "{}");
}

// A missing file, an empty one, JSON null and an empty object all mean "no jobs". Each must open
// without an error, and the next save must turn it into the same "{}".
TEST_F(JobStoreTest, EmptyStates) {
  struct Case {
    const char* name;
    bool write;
    const char* text;
  };
  for (const Case& c : {Case{"missing file", false, ""}, Case{"empty file", true, ""},
                        Case{"null", true, "null"}, Case{"empty object", true, "{}"}}) {
    SCOPED_TRACE(c.name);
    // Removes the whole "data" directory, so the missing-file case really starts without one and
    // no file from the previous case is left.
    fs::remove_all(fs::path(path_).parent_path());
    if (c.write) WriteRaw(c.text);
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Stats(), JobStats{});
    // There is nothing to purge, but Purge saves all the same, which is what creates the file
    // looked at below.
    ASSERT_TRUE(store->Purge(kBase).ok());
    EXPECT_EQ(ReadRaw(), "{}");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The jobs hold users' documents, so the file must be readable and writable by its owner
    // alone. The mask drops the file type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // In the other cases WriteRaw made the directory, with whatever mode the umask gave, so the
    // mode is checked just here.
    if (!c.write) {  // the store made the directory
      ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Records with characters that JSON escapes, a non-ASCII client and an error text must survive
// being saved and read, and a second opening must give the same records as the first.
TEST_F(JobStoreTest, ReopenRoundTrip) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    Job odd = SmallJob("a<b>&c\u2029");
    odd.client_id = "ü";
    ASSERT_TRUE(store->Create(odd).status.ok());
    ASSERT_TRUE(store->Create(SmallJob("x")).status.ok());
    JobRecord x = *store->Get("x");
    JobRecord next = x;
    next.attempts = 1;
    // The four status fields in order: id, state, error and time. The time moves by just 7
    // nanoseconds, so the two openings below must also agree on a time with a very fine fraction.
    next.status = {"x", "processing", "", x.status.updated_at + std::chrono::nanoseconds(7)};
    // The second argument is the status the record is expected to have now. The next call passes
    // next.status for the same reason, since the first write has replaced x.status.
    ASSERT_TRUE(store->Update(next, x.status).ok());
    JobRecord failed = next;
    failed.status.state = "failed";
    failed.status.error = "lp: <queue> & more";
    ASSERT_TRUE(store->Update(failed, next.status).ok());
  }
  auto first = Open();
  ASSERT_TRUE(first);
  std::vector<JobRecord> before = first->List("", "", 0);
  ASSERT_EQ(Ids(before), (std::vector<std::string>{"a<b>&c\u2029", "x"}));
  EXPECT_EQ(before[0].job.client_id, "ü");
  EXPECT_EQ(before[1].status.error, "lp: <queue> & more");
  EXPECT_EQ(before[1].attempts, 1);
  std::string text = ReadRaw();
  // A raw string, so it looks for the literal backslash escapes in the file and not for the
  // characters they stand for.
  EXPECT_NE(text.find(R"("a\u003cb\u003e\u0026c\u2029": {)"), std::string::npos) << text;
  // Closes the first store, so the second one has nothing but the disk to build its records from.
  first.reset();
  auto second = Open();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->List("", "", 0), before);
}

// A record is known by its key: one without its job, or whose job or status names
// another id, is recovered and updated under the key.
TEST_F(JobStoreTest, TheKeyIsTheRecordsId) {
  WriteRaw(R"({
  "bare": {"status": {"state": "queued", "updatedAt": "2026-01-02T03:04:05Z"}},
  "renamed": {"job": {"id": "other", "payloadBase64": "eA=="},
              "status": {"id": "third", "state": "processing",
                         "updatedAt": "2026-01-02T03:04:05Z"}}
})");
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<std::string> recovered;
  // ListRecoverable also puts "renamed", which the file has as "processing", back to "queued".
  // That is why the Update further down may move it to "processing" again.
  for (const auto& r : store->ListRecoverable()) {
    EXPECT_EQ(r.record.status.id, r.record.job.id);
    recovered.push_back(r.record.job.id);
  }
  EXPECT_EQ(recovered, (std::vector<std::string>{"bare", "renamed"}));
  JobRecord renamed = *store->Get("renamed");
  JobRecord next = renamed;
  next.status.state = "processing";
  next.status.updated_at = renamed.status.updated_at + std::chrono::seconds(1);
  EXPECT_TRUE(store->Update(next, renamed.status).ok());
  store.reset();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(Ids(again->List("", "", 0)), (std::vector<std::string>{"bare", "renamed"}));
  EXPECT_EQ(Whole(*again, "renamed")->job.payload_base64, "eA==");
  // The id inside the record was replaced by the key when the file was rewritten, so the old name
  // must be gone from the text as well as from memory.
  EXPECT_EQ(ReadRaw().find("\"other\""), std::string::npos);
}

// The cases cover broken syntax, valid JSON of the wrong shape at the top, wrong types deep inside
// a record, a bad time, text after the document and bytes that are not UTF-8. Opening must fail
// with a message and leave the bytes as they were, so that whoever owns the file can still repair
// it.
TEST_F(JobStoreTest, DamagedFileIsAnErrorAndLeftUntouched) {
  const char* cases[] = {
      "{",
      "[]",
      "42",
      R"({"a": 1})",
      R"({"a": {"attempts": "two"}})",
      R"({"a": {"status": {"updatedAt": "last tuesday"}}})",
      R"({"a": {"job": {"copies": "3"}}})",
      "{} trailing",
      "\xff\xfe",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    WriteRaw(text);
    // Calls NewJobStore directly because Open would record the expected error as a test failure.
    Result<std::unique_ptr<JobStore>> store = NewJobStore(path_);
    EXPECT_FALSE(store.ok());
    EXPECT_FALSE(store.status().message().empty());
    EXPECT_EQ(ReadRaw(), text);
  }
  // Unreadable: the path is a directory.
  fs::remove(path_);
  fs::create_directories(path_);
  EXPECT_FALSE(NewJobStore(path_).ok());
}

// Follows what happens in memory when the disk refuses a save. Create and Retry are rolled back,
// since the caller was told they failed, and earlier changes stay to be written by the next save
// that works.
TEST_F(JobStoreTest, FailedSaves) {
  auto store = Open();
  ASSERT_TRUE(store);
  // The job with the id "done" ends as "failed" here, not "completed", so that a Retry would be
  // allowed if the save worked.
  ASSERT_TRUE(store->Create(SmallJob("done")).status.ok());
  JobRecord failed = *store->Get("done");
  failed.status.state = "processing";
  ASSERT_TRUE(store->Update(failed, store->Get("done")->status).ok());
  // Keeps the status just written, since the next Update has to name it as the one it expects.
  JobStatus seen = failed.status;
  failed.status.state = "failed";
  failed.status.updated_at += std::chrono::seconds(1);
  ASSERT_TRUE(store->Update(failed, seen).ok());

  // A directory where the temporary file goes: no save can succeed.
  fs::create_directories(path_ + ".tmp");
  // A new job that cannot be saved is not kept: the same id is taken afresh later.
  JobStore::CreateResult created = store->Create(SmallJob("a"));
  // `created` and `status` answer different questions: this call was the one that took the id, yet
  // the save failed. Both have to be checked before a job counts as accepted.
  EXPECT_TRUE(created.created);
  EXPECT_FALSE(created.status.ok());
  EXPECT_FALSE(store->Get("a").has_value());
  JobStore::CreateResult again = store->Create(SmallJob("a"));
  EXPECT_TRUE(again.created);
  EXPECT_FALSE(again.status.ok());
  // A retry that cannot be saved is undone: no "queued" job without a run.
  EXPECT_FALSE(store->Retry("done").ok());
  EXPECT_EQ(store->Get("done")->status, failed.status);
  JobStats stats = store->Stats();  // the counts follow the roll-backs
  EXPECT_EQ(stats.total, 1);
  EXPECT_EQ(stats.failed, 1);
  EXPECT_EQ(stats.queued, 0);
  // No record is older than kBase, so nothing is removed. The error comes from the save alone.
  EXPECT_FALSE(store->Purge(kBase).ok());

  // Once saving works again, the next save writes every change kept in memory.
  fs::remove(path_ + ".tmp");
  ASSERT_TRUE(store->Create(SmallJob("b")).status.ok());
  auto reopened = Open();
  // "a" is missing because both attempts to create it were rolled back; only the job that was
  // saved earlier and the new one are in the file.
  EXPECT_EQ(Ids(reopened->List("", "", 0)), (std::vector<std::string>{"b", "done"}));
  EXPECT_EQ(reopened->Get("done")->status.state, "failed");
}

// Unlike Create and Retry, a Cancel that cannot be saved is not rolled back: the call reports the
// error, but the job stays cancelled, and the next successful save, here the one for "b", carries
// it to the file.
TEST_F(JobStoreTest, CancellationWhoseSaveFailsStaysInMemory) {
  auto store = Open();
  ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
  fs::create_directories(path_ + ".tmp");
  uint64_t run = 0;
  EXPECT_FALSE(store->Cancel("a", &run).ok());
  EXPECT_EQ(store->Get("a")->status.state, "cancelled");
  fs::remove(path_ + ".tmp");
  ASSERT_TRUE(store->Create(SmallJob("b")).status.ok());
  EXPECT_EQ(Open()->Get("a")->status.state, "cancelled");
}

// A run number names one go at processing a job. It is never 0 here, a repeated Create returns the
// existing one, Cancel reports the run it stopped, and Retry hands out a larger one, so work from
// before a retry can be told from the work after it.
TEST_F(JobStoreTest, RunNumbersFollowCreateRetryAndCancel) {
  auto store = Open();
  JobStore::CreateResult created = store->Create(SmallJob("a"));
  ASSERT_TRUE(created.status.ok());
  EXPECT_NE(created.run, 0u);
  EXPECT_EQ(store->Create(SmallJob("a")).run, created.run);  // the known record's run
  uint64_t cancelled = 0, retried = 0, cancelled_again = 0;
  ASSERT_TRUE(store->Cancel("a", &cancelled).ok());
  EXPECT_EQ(cancelled, created.run);
  ASSERT_TRUE(store->Retry("a", &retried).ok());
  EXPECT_GT(retried, created.run);
  ASSERT_TRUE(store->Cancel("a", &cancelled_again).ok());
  EXPECT_EQ(cancelled_again, retried);
}

// Takes two jobs through the same steps to different ends. A completed job loses its document, a
// failed one keeps it because a retry would need it, and the other job fields survive in both.
TEST_F(JobStoreTest, CompletedJobsDropTheirPayloadFailedOnesKeepIt) {
  auto store = Open();
  for (const char* id : {"done", "broken"}) {
    ASSERT_TRUE(store->Create(SmallJob(id)).status.ok());
    JobRecord r = *Whole(*store, id);
    ASSERT_FALSE(r.job.payload_base64.empty());
    JobStatus seen = r.status;
    r.status.state = "processing";
    ASSERT_TRUE(store->Update(r, seen).ok());
    seen = r.status;
    r.status.state = std::string(id) == "done" ? "completed" : "failed";
    r.status.updated_at += std::chrono::seconds(1);
    ASSERT_TRUE(store->Update(r, seen).ok());
  }
  EXPECT_EQ(store->Get("done")->job.payload_base64, "");
  EXPECT_EQ(store->Get("done")->job.content_type, SmallJob("done").content_type);
  EXPECT_EQ(Whole(*store, "broken")->job.payload_base64, SmallJob("broken").payload_base64);
  // Fold writes the documents back into the jobs file, so the expected text is made from whole
  // records. For "done" plain Get is enough, as its payload is empty.
  std::vector<JobRecord> both = {*Whole(*store, "broken"), *store->Get("done")};
  ASSERT_TRUE(store->Fold().ok());
  EXPECT_EQ(*ReadFile(path_), EncodeJobsFile(both));  // the key stays, as ""
  store.reset();
  auto reopened = Open();
  EXPECT_EQ(*Whole(*reopened, "done"), both[1]);
  EXPECT_EQ(*Whole(*reopened, "broken"), both[0]);
}

// The attack: large finished jobs kept the store growing, and every change rewrote
// them. Past the payload bound the oldest finished records go whole; active ones stay,
// and their documents (bounded by the queue's own bound) push none out: jobs waiting
// for a printer that is off took a job still in its print queue with them.
TEST_F(JobStoreTest, PayloadBoundRemovesOldestFinishedRecordsWhole) {
  Result<std::unique_ptr<JobStore>> opened = NewJobStore(path_, 100);
  ASSERT_TRUE(opened.ok());
  JobStore& store = **opened;
  auto job = [](std::string id) {
    Job j = SmallJob(std::move(id));
    j.payload_base64 = std::string(40, 'A');  // 30 bytes
    return j;
  };
  // Moves a job through "processing" to `state` (or cancels it).
  auto finish = [&](const std::string& id, const std::string& state) {
    if (state == "cancelled") {
      ASSERT_TRUE(store.Cancel(id).ok());
      return;
    }
    JobRecord r = *store.Get(id);
    JobStatus seen = r.status;
    r.status.state = "processing";
    ASSERT_TRUE(store.Update(r, seen).ok());
    seen = r.status;
    r.status.state = state;
    r.status.updated_at = std::chrono::system_clock::now();
    ASSERT_TRUE(store.Update(r, seen).ok());
  };
  struct Step {
    std::string id;
    std::string state;  // where the new job ends ("queued": left as it is)
    std::set<std::string> kept;
  } steps[] = {
      {"a", "failed", {"a"}},
      {"b", "cancelled", {"a", "b"}},
      {"c", "completed", {"a", "b", "c"}},  // completed: no payload left
      {"d", "queued", {"a", "b", "c", "d"}},
      {"e", "queued", {"a", "b", "c", "d", "e"}},  // active documents are not counted
      {"f", "processing", {"a", "b", "c", "d", "e", "f"}},
      {"g", "failed", {"a", "b", "c", "d", "e", "f", "g"}},     // 90 bytes kept
      {"h", "failed", {"b", "c", "d", "e", "f", "g", "h"}},     // past 100: the oldest goes
      {"i", "cancelled", {"c", "d", "e", "f", "g", "h", "i"}},  // and the next
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(store.Create(job(step.id)).status.ok());
    if (step.state == "processing") {
      JobRecord r = *store.Get(step.id);
      JobStatus seen = r.status;
      r.status.state = "processing";
      ASSERT_TRUE(store.Update(r, seen).ok());
    } else if (step.state != "queued") {
      finish(step.id, step.state);
    }
    std::set<std::string> ids;
    for (const JobRecord& r : store.List("", "", 0)) ids.insert(r.job.id);
    EXPECT_EQ(ids, step.kept) << step.id;
  }
  // The file holds the same.
  auto reopened = Open();
  EXPECT_EQ(Ids(reopened->List("", "", 0)),
            (std::vector<std::string>{"c", "d", "e", "f", "g", "h", "i"}));
}

// A job handed to a print queue that still has it is followed there: the bound never
// removes its record (the agent would answer 404 for a job the queue still prints, and
// stop following it). Other finished records go first; when only such records are past
// the bound, their documents go, oldest first, and the records stay: listed, followed,
// saved without the document (its spool file gone), and refused a retry. One log line
// per trim says what went. On every way the store reaches the disk.
TEST_F(JobStoreTest, PayloadBoundKeepsJobsStillInTheirPrintQueues) {
  struct Case {
    const char* name;
    uint64_t held_bytes;   // max_held_document_bytes: 0 puts every document in the spool
    uint64_t small_store;  // small_store_bytes: rewritten whole rather than journaled
    bool fold;             // a stop's snapshot before reopening (else as after a crash)
  } cases[] = {
      {"held, journal", kMaxHeldDocumentBytes, 0, false},
      {"spool, journal", 0, 0, false},
      {"held, stop's snapshot", kMaxHeldDocumentBytes, 0, true},
      {"spool, stop's snapshot", 0, 0, true},
      {"spool, rewritten snapshot", 0, kRewritten, false},
  };
  const std::string document(30, '\0');
  testing::CapturedLog log(dir_ + "/log.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + std::to_string(&c - cases) + "/jobs.json";
    JobStoreOptions options;
    options.max_payload_bytes = 100;
    options.max_held_document_bytes = c.held_bytes;
    options.small_store_bytes = c.small_store;
    auto open = [&] {
      Result<std::unique_ptr<JobStore>> opened = NewJobStore(path, options);
      EXPECT_TRUE(opened.ok()) << opened.status().message();
      return opened.ok() ? std::move(opened).value() : nullptr;
    };
    auto store = open();
    ASSERT_TRUE(store);
    const size_t log_start = log.Text().size();
    // A new job of 30 bytes, ended in `state` ("completed" with `queue_state`: handed
    // to a print queue whose job is in that state).
    auto finish = [&](const std::string& id, const std::string& state,
                      std::optional<std::string> queue_state = std::nullopt) {
      Job j = SmallJob(id);
      j.payload_base64 = std::string(40, 'A');
      ASSERT_TRUE(store->Create(j).status.ok());
      if (state == "cancelled") {
        ASSERT_TRUE(store->Cancel(id).ok());
        return;
      }
      JobRecord r = *store->Get(id);
      JobStatus seen = r.status;
      r.status.state = "processing";
      ASSERT_TRUE(store->Update(r, seen).ok());
      seen = r.status;
      r.status.state = state;
      r.status.updated_at = std::chrono::system_clock::now();
      if (queue_state) {
        PrinterSide side;
        side.queue = "office";
        side.job_id = static_cast<int64_t>(id.back());
        side.state = *queue_state;
        side.updated_at = side.since = r.status.updated_at;
        r.printer = side;
      }
      ASSERT_TRUE(store->Update(r, seen).ok());
    };
    auto with_documents = [&] {
      std::set<std::string> ids;
      for (const JobRecord& r : store->List("", "", 0)) {
        if (Result<std::string> d = store->ReadDocument(r.job.id); d.ok()) {
          EXPECT_EQ(*d, document) << r.job.id;
          ids.insert(r.job.id);
        }
      }
      return ids;
    };
    struct Step {
      std::string id;
      std::string state;
      std::optional<std::string> queue_state;
      std::vector<std::string> listed;
      std::set<std::string> documents;
    } steps[] = {
        {"q1", "completed", "pending", {"q1"}, {"q1"}},
        {"a", "failed", {}, {"a", "q1"}, {"a", "q1"}},
        {"b", "failed", {}, {"a", "b", "q1"}, {"a", "b", "q1"}},  // 90 bytes kept
        // Past 100: the oldest record not in a print queue goes, not q1.
        {"q2", "completed", "held", {"b", "q1", "q2"}, {"b", "q1", "q2"}},
        {"c", "cancelled", {}, {"c", "q1", "q2"}, {"c", "q1", "q2"}},
        {"q3", "completed", "processing", {"q1", "q2", "q3"}, {"q1", "q2", "q3"}},
        // Only jobs still in their print queues: the oldest one's document goes.
        {"q4", "completed", "", {"q1", "q2", "q3", "q4"}, {"q2", "q3", "q4"}},
    };
    for (const Step& step : steps) {
      finish(step.id, step.state, step.queue_state);
      EXPECT_EQ(Ids(store->List("", "", 0)), step.listed) << step.id;
      EXPECT_EQ(with_documents(), step.documents) << step.id;
    }
    EXPECT_EQ(store->Get("q1")->printer->state, "pending");  // still followed
    EXPECT_EQ(store->ListUnendedPrinterSides(), (std::vector<std::string>{"q1", "q2", "q3", "q4"}));
    const std::string spool = SpoolPath(path);
    auto spool_files = [&] {
      size_t n = 0;
      if (fs::exists(spool)) n = std::distance(fs::directory_iterator(spool), {});
      return n;
    };
    EXPECT_EQ(spool_files(), c.held_bytes == 0 ? 3u : 0u);  // q1's file is gone
    const std::string logged = log.Text().substr(log_start);
    const std::string removed =
        "job store: kept documents over 100 bytes: removed 1 finished job\n";
    const std::string dropped =
        "job store: kept documents over 100 bytes: dropped the documents of 1 job still in its "
        "print queue\n";
    size_t removals = 0;
    for (size_t at = logged.find(removed); at != std::string::npos;
         at = logged.find(removed, at + 1)) {
      ++removals;
    }
    EXPECT_EQ(removals, 3u) << logged;
    EXPECT_NE(logged.find(dropped), std::string::npos) << logged;

    // The print queue gives q1 up: it could be retried, but nothing is left to print.
    PrinterSide aborted = *store->Get("q1")->printer;
    aborted.state = "aborted";
    ASSERT_TRUE(store->SetPrinterSides({{"q1", aborted}}).ok());
    auto refused = [&](JobStore& s) {
      Result<JobRecord> retry = s.Retry("q1");
      ASSERT_FALSE(retry.ok());
      EXPECT_EQ(retry.status().message(), kErrNoDocument);
      EXPECT_FALSE(retry.status().Is(Code::kNotFound));
      EXPECT_EQ(s.Get("q1")->status.state, "completed");
    };
    refused(*store);

    if (c.fold) {
      ASSERT_TRUE(store->Fold().ok());
    }
    store.reset();
    store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(Ids(store->List("", "", 0)), (std::vector<std::string>{"q1", "q2", "q3", "q4"}));
    EXPECT_EQ(with_documents(), (std::set<std::string>{"q2", "q3", "q4"}));
    EXPECT_EQ(store->Get("q1")->printer->state, "aborted");
    EXPECT_EQ(spool_files(), c.held_bytes == 0 ? 3u : 0u);
    refused(*store);
  }
}

TEST_F(JobStoreTest, CreateAndGet) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Get("a").has_value());
  SystemTime before = std::chrono::system_clock::now();
  JobStore::CreateResult first = store->Create(SmallJob("a"));
  ASSERT_TRUE(first.created);
  ASSERT_TRUE(first.status.ok());
  // A small document is held by the store, not in the record it gives out.
  EXPECT_EQ(first.record.job.payload_base64, "");
  ASSERT_TRUE(first.document.bytes);
  EXPECT_EQ(*first.document.bytes, "%PDF-1.1\n");
  EXPECT_EQ(first.document.path, "");
  EXPECT_EQ(first.document.size, 9u);
  JobRecord whole = first.record;
  whole.job.payload_base64 = SmallJob("a").payload_base64;
  EXPECT_EQ(whole.job, SmallJob("a"));
  EXPECT_EQ(first.record.status.id, "a");
  EXPECT_EQ(first.record.status.state, "queued");
  EXPECT_EQ(first.record.status.error, "");
  EXPECT_GE(first.record.status.updated_at, before);
  EXPECT_EQ(first.record.attempts, 0);
  EXPECT_FALSE(first.record.cancelled);
  EXPECT_EQ(*store->Get("a"), first.record);
  EXPECT_EQ(*Whole(*store, "a"), whole);
  EXPECT_EQ(store->StatusOf("a"), first.record.status);
  EXPECT_FALSE(store->StatusOf("b").has_value());

  Job other = SmallJob("a");
  other.client_id = "someone else";
  JobStore::CreateResult second = store->Create(other);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.record, first.record);
  EXPECT_EQ(second.document.bytes, first.document.bytes);  // the same document
  EXPECT_EQ(store->Get("a")->job.client_id, "c1");
}

// Results come in byte order of the id. Filters match exactly, including case, and an empty filter
// matches everything. A limit of zero or less means no limit, and a positive one counts matches
// after filtering: "failed", "c1" and 1 give "A1", although "10" comes first in the file.
TEST_F(JobStoreTest, ListOrderFiltersAndLimit) {
  WriteRecords({Record("9", "queued", kBase, "c1"), Record("10", "failed", kBase, "c2"),
                Record("A1", "failed", kBase, "c1"), Record("a", "failed", kBase, "c1")});
  auto store = Open();
  ASSERT_TRUE(store);
  struct Case {
    const char* state;
    const char* client;
    int64_t limit;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"", "", 0, {"10", "9", "A1", "a"}},
      {"", "", -5, {"10", "9", "A1", "a"}},
      {"", "", 2, {"10", "9"}},
      {"failed", "", 0, {"10", "A1", "a"}},
      {"failed", "c1", 0, {"A1", "a"}},
      {"failed", "c1", 1, {"A1"}},
      {"", "c2", 0, {"10"}},
      {"Failed", "", 0, {}},
      {"", "C1", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.client + "/" + std::to_string(c.limit));
    EXPECT_EQ(Ids(store->List(c.state, c.client, c.limit)), c.ids);
  }
}

// Counts each state from a seeded file and picks the error to show from the failed records.
TEST_F(JobStoreTest, StatsAndLastFailedError) {
  std::vector<JobRecord> records = {Record("a", "queued", kBase),
                                    Record("b", "processing", kBase),
                                    Record("c", "processing", kBase),
                                    Record("d", "completed", kBase),
                                    Record("e", "failed", At(1'700'000'010)),
                                    Record("f", "failed", At(1'700'000'020)),
                                    Record("g", "failed", At(1'700'000'030)),
                                    Record("h", "cancelled", kBase),
                                    Record("i", "mystery", kBase)};
  records[4].status.error = "older";
  records[5].status.error = "newest with text";
  // "g" is the latest failure but has no error text.
  WriteRecords(records);
  auto store = Open();
  ASSERT_TRUE(store);
  // Nine records in total, of which 1 + 2 + 1 + 3 + 1 = 8 are in known states. The "mystery" one
  // counts towards the total alone.
  EXPECT_EQ(store->Stats(), (JobStats{9, 1, 2, 1, 3, 1}));
  // "f" is newer than "e", so its text wins; "g" is newer still but is passed over because its
  // error is empty.
  EXPECT_EQ(store->LastFailedError(), "newest with text");
}

// Jobs that ended without printing ask for attention until the user was shown them,
// across a restart (from the snapshot and from the journal), until a retry makes them
// jobs like any other: failed ones, and those their print queue ended without paper.
TEST_F(JobStoreTest, SeenFailuresAreKeptAndClearedByRetry) {
  for (uint64_t small_store_bytes : {kRewritten, uint64_t{0}}) {
    SCOPED_TRACE(small_store_bytes ? "snapshot" : "journal");
    fs::remove_all(fs::path(path_).parent_path());
    JobRecord in_queue = Record("e", "completed", kBase);
    in_queue.job.destination = "system";
    in_queue.printer = PrinterSide{"Office", 7, "pending", {}, kBase, kBase, ""};
    JobRecord printed = Record("f", "completed", kBase);
    printed.job.destination = "system";
    printed.printer = PrinterSide{"Office", 8, "completed", {}, kBase, kBase, ""};
    WriteRecords({Record("a", "failed", kBase), Record("b", "failed", kBase),
                  Record("c", "cancelled", kBase), Record("d", "queued", kBase), in_queue,
                  printed});
    JobStoreOptions options;
    options.small_store_bytes = small_store_bytes;
    {
      auto store = NewJobStore(path_, options);
      ASSERT_TRUE(store.ok());
      EXPECT_EQ((*store)->UnseenFailed(), 2);
      // The print queue cancels "e": it asks for attention like a failure.
      PrinterSide cancelled = *in_queue.printer;
      cancelled.state = "canceled";
      ASSERT_TRUE((*store)->SetPrinterSides({{"e", cancelled}}).ok());
      EXPECT_EQ((*store)->UnseenFailed(), 3);
      // Only records needing attention not seen yet are marked; unknown ids are skipped.
      Result<int64_t> marked = (*store)->MarkSeen({"a", "c", "d", "e", "f", "nothing"});
      ASSERT_TRUE(marked.ok());
      EXPECT_EQ(*marked, 2);
      EXPECT_EQ(*(*store)->MarkSeen({"a"}), 0);
      EXPECT_EQ((*store)->UnseenFailed(), 1);
      EXPECT_EQ((*store)->Stats().failed, 2);
      EXPECT_TRUE((*store)->Get("a")->seen);
      EXPECT_FALSE((*store)->Get("c")->seen);
    }
    auto store = NewJobStore(path_, options);
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE((*store)->Get("a")->seen);
    EXPECT_EQ((*store)->UnseenFailed(), 1);
    ASSERT_TRUE((*store)->Retry("a").ok());
    EXPECT_FALSE((*store)->Get("a")->seen);
    EXPECT_EQ((*store)->UnseenFailed(), 1);
    ASSERT_TRUE((*store)->MarkSeen({"b"}).ok());
    EXPECT_EQ((*store)->UnseenFailed(), 0);
  }
}

// A failed record without an error text gives nothing to report, and the result is an empty
// string, not an error.
TEST_F(JobStoreTest, LastFailedErrorEmpty) {
  WriteRecords({Record("a", "failed", kBase), Record("b", "completed", kBase)});
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->LastFailedError(), "");
}

// Purge takes finished jobs last updated strictly before the cut-off. One nanosecond earlier is
// removed, the exact moment is kept. Active jobs and states the store does not know stay, whatever
// their age.
TEST_F(JobStoreTest, PurgeCutOff) {
  const SystemTime cutoff = At(1'700'000'000);
  const SystemTime before = cutoff - std::chrono::nanoseconds(1);
  const SystemTime after = cutoff + std::chrono::hours(1);
  WriteRecords({
      Record("completed-old", "completed", before),
      Record("completed-at", "completed", cutoff),
      Record("completed-new", "completed", after),
      Record("failed-old", "failed", before),
      Record("cancelled-old", "cancelled", before),
      Record("cancelled-new", "cancelled", after),
      Record("queued-old", "queued", before),
      Record("processing-old", "processing", before),
      Record("unknown-old", "mystery", before),
  });
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Purge(cutoff).ok());
  const std::vector<std::string> kept = {"cancelled-new",  "completed-at", "completed-new",
                                         "processing-old", "queued-old",   "unknown-old"};
  EXPECT_EQ(Ids(store->List("", "", 0)), kept);
  // Closes the store first, so the next one shows what was written and not what was in memory.
  store.reset();
  EXPECT_EQ(Ids(Open()->List("", "", 0)), kept);  // the removal was saved

  // A cut-off in the future removes every finished job, never queued or processing ones.
  auto again = Open();
  ASSERT_TRUE(again->Purge(std::chrono::system_clock::now() + std::chrono::hours(24)).ok());
  EXPECT_EQ(Ids(again->List("", "", 0)),
            (std::vector<std::string>{"processing-old", "queued-old", "unknown-old"}));
}

TEST_F(JobStoreTest, ListRecoverable) {
  std::vector<JobRecord> records = {Record("p", "processing", kBase), Record("q", "queued", kBase),
                                    Record("c", "completed", kBase), Record("f", "failed", kBase),
                                    Record("x", "cancelled", kBase)};
  records[0].attempts = 2;
  records[1].cancelled = true;  // left as it was; processing checks the flag
  records[1].status.error = "kept";
  WriteRecords(records);
  auto store = Open();
  ASSERT_TRUE(store);
  SystemTime now = std::chrono::system_clock::now();
  std::vector<JobRecord> got;
  std::set<uint64_t> runs;
  for (auto& r : store->ListRecoverable()) {
    EXPECT_EQ(r.record.job.payload_base64, "");  // held, beside the record
    got.push_back(r.record);
    got.back().job.payload_base64 = EncodeBase64(Bytes(r.document));
    runs.insert(r.run);
  }
  ASSERT_EQ(Ids(got), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(runs.size(), 2u);  // each recovered record gets a run number of its own
  EXPECT_EQ(runs.count(0), 0u);
  for (size_t i = 0; i < got.size(); i++) {
    const JobRecord& original = records[i];
    EXPECT_EQ(got[i].status.state, "queued");
    EXPECT_GE(got[i].status.updated_at, now);
    EXPECT_EQ(got[i].status.error, original.status.error);
    EXPECT_EQ(got[i].attempts, original.attempts);
    EXPECT_EQ(got[i].cancelled, original.cancelled);
    EXPECT_EQ(got[i].job, original.job);
    EXPECT_EQ(*Whole(*store, got[i].job.id), got[i]);
  }
  EXPECT_EQ(store->Get("c")->status, records[2].status);
  store.reset();
  EXPECT_EQ(Open()->Get("p")->status.state, "queued");  // saved
}

// Recovery may come after the first submissions of a new life: a job that already
// has its run (created, retried or recovered since the store opened) is not given a
// second one, which would print it twice.
TEST_F(JobStoreTest, ListRecoverableSkipsJobsThatHaveTheirRun) {
  // "old" comes from the file and has no run yet, so it is the one to recover. "new" got its run
  // from Create, "f" from Retry, and "g" is failed and not up for recovery. The second call finds
  // nothing because the first gave "old" its run.
  WriteRecords(
      {Record("old", "queued", kBase), Record("f", "failed", kBase), Record("g", "failed", kBase)});
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Create(SmallJob("new")).created);
  ASSERT_TRUE(store->Retry("f").ok());
  std::vector<std::string> ids;
  for (const auto& r : store->ListRecoverable()) ids.push_back(r.record.job.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old"}));
  EXPECT_TRUE(store->ListRecoverable().empty());
}

// Tries Cancel and Retry from each known state. A refused call must give its exact message and
// leave the record as it was, and an accepted one must already be in the file when it returns.
TEST_F(JobStoreTest, CancelAndRetryRules) {
  struct Case {
    const char* state;
    bool cancel_ok;  // otherwise "job is already finished"
    bool retry_ok;   // otherwise "job cannot be retried"
  };
  const Case cases[] = {
      {"queued", true, false}, {"processing", true, false}, {"completed", false, false},
      {"failed", false, true}, {"cancelled", true, true},
  };
  std::vector<JobRecord> records;
  for (const Case& c : cases) {
    // The state doubles as the id, so the loops below can address each record by its state.
    JobRecord r = Record(c.state, c.state, kBase);
    r.attempts = 2;
    if (std::string(c.state) == "failed") r.status.error = "boom";
    if (std::string(c.state) == "cancelled") r.cancelled = true;
    // A completed job keeps no document (one read from the file is not kept).
    if (std::string(c.state) == "completed") r.job.payload_base64.clear();
    records.push_back(r);
  }
  WriteRecords(records);

  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.state);
    {
      auto store = Open();
      Result<JobRecord> got = store->Cancel(c.state);
      if (c.cancel_ok) {
        ASSERT_TRUE(got.ok()) << got.status().message();
        EXPECT_EQ(got->status.state, "cancelled");
        EXPECT_TRUE(got->cancelled);
        EXPECT_GT(got->status.updated_at, kBase);
        EXPECT_EQ(got->attempts, 2);
        EXPECT_EQ(*store->Get(c.state), *got);
        EXPECT_EQ(*Open()->Get(c.state), *got);  // saved
      } else {
        EXPECT_EQ(got.status().message(), "job is already finished");
        EXPECT_EQ(*Whole(*store, c.state), records[i]);
      }
    }
    // Puts the file back to its starting records, as the Cancel above may have changed this one
    // and Retry must start from the same state. The block above has closed its store by now.
    WriteRecords(records);
    {
      auto store = Open();
      Result<JobRecord> got = store->Retry(c.state);
      if (c.retry_ok) {
        ASSERT_TRUE(got.ok()) << got.status().message();
        EXPECT_EQ(got->status.state, "queued");
        EXPECT_EQ(got->status.error, "");
        // A retry starts over: the two earlier attempts, the error and the cancelled flag are
        // cleared, so the job gets its full number of tries again.
        EXPECT_EQ(got->attempts, 0);
        EXPECT_FALSE(got->cancelled);
        EXPECT_GT(got->status.updated_at, kBase);
        EXPECT_FALSE(ToJson(got->status).contains("error"));
        EXPECT_EQ(*Open()->Get(c.state), *got);  // saved
      } else {
        EXPECT_EQ(got.status().message(), "job cannot be retried");
        EXPECT_EQ(*Whole(*store, c.state), records[i]);
      }
    }
    WriteRecords(records);
  }

  auto store = Open();
  // An unknown id is reported as not found, which callers can tell apart from the two refusals
  // above, where the job exists but is in the wrong state.
  for (const Result<JobRecord>& missing : {store->Cancel("nope"), store->Retry("nope")}) {
    EXPECT_TRUE(missing.status().Is(Code::kNotFound));
    EXPECT_EQ(missing.status().message(), "file does not exist");
  }
}

TEST_F(JobStoreTest, EveryChangeOfStateOrPrinterSideIsReportedInOrder) {
  auto store = Open();
  std::vector<std::string> seen;  // "id state [printer state]"
  store->SetChangeObserver([&](const JobRecord& r) {
    EXPECT_TRUE(r.job.payload_base64.empty()) << "reported without the document";
    seen.push_back(r.job.id + " " + r.status.state + (r.printer ? " " + r.printer->state : ""));
  });
  JobRecord a = store->Create(SmallJob("a")).record;
  EXPECT_FALSE(store->Create(SmallJob("a")).created);  // known: no change
  JobRecord next = a;
  next.status.state = "processing";
  next.status.updated_at = a.status.updated_at + std::chrono::seconds(1);
  next.attempts = 1;
  ASSERT_TRUE(store->Update(next, a.status).ok());
  JobRecord done = next;
  done.status.state = "completed";
  done.status.updated_at = next.status.updated_at + std::chrono::seconds(1);
  done.printer = PrinterSide{"Office", 7, "pending", {}, kBase, kBase, ""};
  EXPECT_FALSE(store->Update(done, a.status).ok());  // refused: no change
  ASSERT_TRUE(store->Update(done, next.status).ok());
  PrinterSide printed = *done.printer;
  printed.state = "completed";
  ASSERT_TRUE(store->SetPrinterSides({{"a", printed}}).ok());
  ASSERT_TRUE(store->SetPrinterSides({{"a", printed}}).ok());  // the same: no change
  ASSERT_TRUE(store->Create(SmallJob("b")).created);
  ASSERT_TRUE(store->Cancel("b").ok());
  ASSERT_TRUE(store->Retry("b").ok());
  EXPECT_FALSE(store->Retry("a").ok());
  ASSERT_TRUE(store->Purge(SystemTime::max()).ok());  // removals are not reported
  EXPECT_EQ(seen, (std::vector<std::string>{"a queued", "a processing", "a completed pending",
                                            "a completed completed", "b queued", "b cancelled",
                                            "b queued"}));
}

// Cancelling a cancelled job is allowed, and the time must be strictly later even if both calls
// read the same clock value. The store tells an outdated status from the current one by comparing
// it, so two writes with the same status could not be told apart.
TEST_F(JobStoreTest, CancelTwiceMovesTimeForward) {
  auto store = Open();
  ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
  Result<JobRecord> first = store->Cancel("a");
  Result<JobRecord> second = store->Cancel("a");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_GT(second->status.updated_at, first->status.updated_at);
}

// Update is a compare-and-swap on the status: it lands if the record still has the status the
// caller saw and the move is one that processing may make. Otherwise it returns an error and the
// record stays as it was.
TEST_F(JobStoreTest, UpdateIsConditional) {
  auto store = Open();
  JobRecord r = store->Create(SmallJob("a")).record;
  // Puts the document back so that r can be compared with what Whole returns.
  r.job.payload_base64 = SmallJob("a").payload_base64;
  auto step = [&](const JobRecord& from, const char* state, int64_t attempts) {
    JobRecord next = from;
    next.attempts = attempts;
    next.status.state = state;
    next.status.updated_at = std::chrono::system_clock::now();
    // A wrong payload on purpose: Update must leave the stored document alone, which the
    // comparisons with Whole check.
    next.job.payload_base64 = "ignored";
    return std::pair{store->Update(next, from.status), next};
  };

  // Changes processing may not make leave the record alone.
  for (const char* to : {"queued", "completed", "failed", "cancelled"}) {
    Status s = step(r, to, 1).first;
    EXPECT_TRUE(s.Is(Code::kInvalidArgument)) << to;
    EXPECT_EQ(*Whole(*store, "a"), r);
  }
  auto [s1, processing] = step(r, "processing", 1);
  ASSERT_TRUE(s1.ok()) << s1.message();
  EXPECT_EQ(Whole(*store, "a")->job.payload_base64, SmallJob("a").payload_base64);
  EXPECT_EQ(store->Get("a")->attempts, 1);

  // A stale expectation (the status before the last write) is refused.
  Status stale = step(r, "processing", 2).first;
  EXPECT_TRUE(IsStateChanged(stale)) << stale.message();

  // After a cancellation no write of processing lands.
  ASSERT_TRUE(store->Cancel("a").ok());
  for (const char* to : {"processing", "completed", "failed"}) {
    Status s = step(processing, to, 2).first;
    EXPECT_TRUE(IsStateChanged(s)) << to << ": " << s.message();
    EXPECT_EQ(store->Get("a")->status.state, "cancelled");
  }
  // Nor one from before a cancel followed by a retry (the job is "queued" again).
  Result<JobRecord> retried = store->Retry("a");
  ASSERT_TRUE(retried.ok());
  // The record is "queued" with an empty error, just like r, so the time is all that tells them
  // apart. Without a newer time from Retry, this write from the old run would be accepted.
  EXPECT_TRUE(IsStateChanged(step(r, "processing", 1).first));
  EXPECT_TRUE(IsStateChanged(step(processing, "completed", 1).first));
  auto [s2, fresh] = step(*retried, "processing", 1);
  EXPECT_TRUE(s2.ok());
  EXPECT_TRUE(step(fresh, "completed", 1).first.ok());
  EXPECT_EQ(Open()->Get("a")->status.state, "completed");

  JobRecord ghost = r;
  ghost.job.id = "ghost";
  // The status passed in is that of another job, but an unknown id is reported before that could
  // matter.
  EXPECT_TRUE(store->Update(ghost, r.status).Is(Code::kNotFound));
}

// kBackground writes are saved by a task handed to the background, one at a time, and
// not by the writing thread; kNoWait writes save at once (unless a save is running),
// and so does any write without a background.
TEST_F(JobStoreTest, UnwaitedChangesAreSavedInTheBackground) {
  // The background here is a plain list of tasks that the test runs by hand, so it can look at the
  // file between a change and its save.
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<std::function<void()>> posted;
  store->SetBackgroundSaves([&](std::function<void()> save) { posted.push_back(std::move(save)); });
  ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());  // waits: saved at once
  ASSERT_TRUE(store->Create(SmallJob("b")).status.ok());
  ASSERT_TRUE(posted.empty());
  const std::string created = ReadRaw();

  auto step = [&](const std::string& id, const char* state, JobStore::Durability durability) {
    JobRecord r = *store->Get(id);
    JobRecord next = r;
    next.status.state = state;
    next.status.updated_at = r.status.updated_at + std::chrono::seconds(1);
    return store->Update(next, r.status, durability);
  };
  ASSERT_TRUE(step("a", "processing", JobStore::Durability::kBackground).ok());
  ASSERT_TRUE(step("a", "completed", JobStore::Durability::kBackground).ok());
  EXPECT_EQ(store->Get("a")->status.state, "completed");  // applied in memory
  EXPECT_EQ(ReadRaw(), created);                          // not yet in the file
  // The second change found a save already waiting and did not post another. The task saves the
  // state at the time it runs, so one is enough.
  ASSERT_EQ(posted.size(), 1u);                           // one save covers both

  // An outcome does not wait for a background save that has not started.
  ASSERT_TRUE(step("b", "processing", JobStore::Durability::kNoWait).ok());
  EXPECT_EQ(posted.size(), 1u);
  auto file = Open();
  EXPECT_EQ(file->Get("a")->status.state, "completed");
  EXPECT_EQ(file->Get("b")->status.state, "processing");
  posted[0]();  // nothing left for it
  EXPECT_EQ(Open()->Get("b")->status.state, "processing");

  store->SetBackgroundSaves(nullptr);
  ASSERT_TRUE(step("b", "completed", JobStore::Durability::kBackground).ok());
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(Open()->Get("b")->status.state, "completed");  // saved by the call itself
}

// Races a worker against Cancel, 60 times over. Whichever comes first decides: if Cancel succeeds
// the job must end as cancelled, and if Cancel is refused the job must already have been
// completed. Any other mix would mean that a write was lost.
TEST_F(JobStoreTest, CancellationNeverLostToConcurrentProcessing) {
  auto store = Open();
  constexpr int kJobs = 60;
  for (int i = 0; i < kJobs; i++) {
    std::string id = "job" + std::to_string(i);
    JobRecord record = store->Create(SmallJob(id)).record;
    std::atomic<bool> go{false};
    // Processing: attempt 1, attempt 2, completed; stops when refused.
    std::thread processing([&] {
      // Spins instead of blocking so that both sides start as close together as possible.
      while (!go.load()) {
      }
      JobRecord copy = record;
      for (const char* state : {"processing", "processing", "completed"}) {
        JobStatus seen = copy.status;
        copy.status.state = state;
        copy.status.updated_at = std::chrono::system_clock::now();
        if (copy.status.state == "processing") copy.attempts++;
        // Each write expects the status of the previous one. Once a cancellation lands in between,
        // that no longer matches, the update is refused and the worker stops, just as a real one
        // should.
        if (!store->Update(copy, seen).ok()) return;
      }
    });
    go = true;
    // Giving up the time slice in every third round lets the worker get further before Cancel, so
    // more than one interleaving is tried.
    if (i % 3 == 0) std::this_thread::yield();
    Result<JobRecord> cancelled = store->Cancel(id);
    // The worker must be finished before the state is read, or a later write could still change
    // the result.
    processing.join();
    std::string final_state = store->Get(id)->status.state;
    if (cancelled.ok()) {
      EXPECT_EQ(final_state, "cancelled") << id;
    } else {
      EXPECT_EQ(cancelled.status().message(), "job is already finished");
      EXPECT_EQ(final_state, "completed") << id;
    }
  }
  // The file agrees with memory.
  std::vector<JobRecord> in_memory = store->List("", "", 0);
  store.reset();
  EXPECT_EQ(Open()->List("", "", 0), in_memory);
}

TEST_F(JobStoreTest, ConcurrentCreateOfOneIdHasOneCreator) {
  auto store = Open();
  constexpr int kThreads = 16;
  for (int round = 0; round < 8; round++) {
    std::string id = "same" + std::to_string(round);
    std::atomic<int> ready{0};
    std::atomic<int> creators{0};
    std::vector<JobStore::CreateResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        Job job = SmallJob(id);
        job.client_id = "client" + std::to_string(t);
        ready++;
        while (ready.load() < kThreads) {
        }
        results[t] = store->Create(job);
        if (results[t].created) creators++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(creators.load(), 1);
    for (const auto& r : results) {
      EXPECT_EQ(r.record.status, *store->StatusOf(id));
      EXPECT_EQ(r.document.bytes, results[0].document.bytes);  // the one document kept
      EXPECT_EQ(Bytes(r.document), "%PDF-1.1\n");
    }
  }
}

// Saves from many threads may be merged into one, yet a call must not return before its own change
// is in the file. Each of the 240 jobs is looked for on disk right after Create returns, and every
// fifth one again after Cancel.
TEST_F(JobStoreTest, CoalescedSavesKeepEveryChangeDurable) {
  auto store = Open();
  constexpr int kThreads = 16;
  constexpr int kPerThread = 15;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        JobStore::CreateResult r = store->Create(SmallJob(id));
        if (!r.created || !r.status.ok()) {
          missing++;
          continue;
        }
        // Once Create has returned, the file must hold the job.
        Result<std::string> text = ReadFile(path_);
        // The line break and the two spaces match just a top-level key, and the closing quote
        // keeps "t1-1" from matching "t1-10".
        if (!text.ok() || text->find("\n  \"" + id + "\": {") == std::string::npos) missing++;
        // And a cancellation, once returned, too.
        if (i % 5 == 0) {
          Result<JobRecord> c = store->Cancel(id);
          Result<std::string> after = ReadFile(path_);
          if (!c.ok() || !after.ok()) {
            missing++;
            continue;
          }
          // Other threads keep saving while this one reads, so parsing also relies on the file
          // being a complete document at any moment, never a half-written one.
          json::Value doc = json::Value::parse(*after);
          if (doc[id]["status"]["state"] != "cancelled") missing++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  std::vector<JobRecord> in_memory = store->List("", "", 0);
  EXPECT_EQ(in_memory.size(), size_t{kThreads * kPerThread});
  store.reset();
  // Checks the final file as a whole, after the checks of single jobs above: it must hold the same
  // 240 records as memory, cancelled ones included.
  EXPECT_EQ(Open()->List("", "", 0), in_memory);
}

}  // namespace
}  // namespace plovex::jobs
