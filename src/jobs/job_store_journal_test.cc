// The job store's journal: replay, damaged records, folds and the queue bounds.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json.h"
#include "common/mutex.h"
#include "jobs/job_store.h"
#include "testing/captured_log.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace plovex::jobs {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Job SmallJob(std::string id, std::string payload = "JVBERi0xLjEK") {
  Job j;
  j.id = std::move(id);
  j.client_id = "c1";
  j.destination = "tcp";
  j.address = "127.0.0.1:9100";
  j.content_type = "escpos";
  j.payload_base64 = std::move(payload);
  j.copies = 1;
  return j;
}

// `records` with their documents, as Base64 in their payloads (which List leaves out).
std::vector<JobRecord> WithDocuments(const JobStore& store, std::vector<JobRecord> records) {
  for (JobRecord& r : records) {
    if (Result<std::string> document = store.ReadDocument(r.job.id); document.ok()) {
      r.job.payload_base64 = EncodeBase64(*document);
    }
  }
  return records;
}

// Runs posted tasks on threads of its own, all joined by the destructor.
class Poster {
 public:
  ~Poster() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(&mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::function<void(std::function<void()>)> Fn() {
    return [this](std::function<void()> task) {
      MutexLock lock(&mu_);
      threads_.emplace_back(std::move(task));
    };
  }

 private:
  Mutex mu_;
  std::vector<std::thread> threads_;
};

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() : path_(dir_.Sub("jobs.json")), journal_(dir_.Sub("jobs.journal")) {
    // Every change goes to the journal, which is never folded unless a test says so.
    options_.small_store_bytes = 0;
    options_.fold_slack_bytes = 1ull << 40;
  }

  std::unique_ptr<JobStore> Open() {
    auto store = NewJobStore(path_, options_);
    EXPECT_TRUE(store.ok()) << store.status().message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // Moves `id` through processing to `state`, `step` after each previous time.
  static void Finish(JobStore* store, const std::string& id, const std::string& state,
                     std::chrono::seconds step = std::chrono::seconds(100)) {
    JobRecord r = *store->Get(id);
    JobStatus seen = r.status;
    r.status.state = "processing";
    r.status.updated_at = seen.updated_at + step;
    r.attempts = 1;
    ASSERT_TRUE(store->Update(r, seen).ok());
    seen = r.status;
    r.status.state = state;
    r.status.error = state == "failed" ? "printer offline" : "";
    r.status.updated_at += step;
    ASSERT_TRUE(store->Update(r, seen).ok());
  }

  testing::TempDir dir_{"journal-test-"};
  const std::string path_;
  const std::string journal_;
  JobStoreOptions options_;
};

TEST(JournalPathTest, BesideTheSnapshot) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/jobs.json", "/d/jobs.journal"},
      {"/tmp/p-1/plovex-print-agent-jobs.json", "/tmp/p-1/plovex-print-agent-jobs.journal"},
      {"/tmp/p-1/plovex-print-agent-jobs-fallback.json",
       "/tmp/p-1/plovex-print-agent-jobs-fallback.journal"},
      {"/d/jobs", "/d/jobs.journal"},
      {"/d/.json", "/d/.journal"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(JournalPath(path), want) << path;
}

TEST_F(JournalTest, ChangesGoToTheJournalAndSurviveReopening) {
  std::vector<JobRecord> before;
  std::string first_snapshot;
  {
    auto store = Open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
    first_snapshot = Slurp(path_);
    ASSERT_TRUE(store->Create(SmallJob("b", "QUJD")).status.ok());
    ASSERT_TRUE(store->Create(SmallJob("c")).status.ok());
    ASSERT_TRUE(store->Create(SmallJob("gone")).status.ok());
    Finish(store.get(), "a", "completed");
    Finish(store.get(), "b", "failed");
    ASSERT_TRUE(store->Cancel("c").ok());
    ASSERT_TRUE(store->Retry("c").ok());
    Finish(store.get(), "gone", "completed", std::chrono::seconds(1));
    ASSERT_TRUE(store->Purge(store->Get("gone")->status.updated_at + std::chrono::seconds(1)).ok());
    before = store->List("", "", 0);
    EXPECT_FALSE(store->ReadDocument("a").ok());  // completed: no document kept
    EXPECT_EQ(*store->ReadDocument("b"), "ABC");
    // The snapshot was written once, when the journal began; the changes after it
    // are only in the journal.
    EXPECT_EQ(Slurp(path_), first_snapshot);
    struct stat st {};
    ASSERT_EQ(stat(journal_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }                              // no fold: as after a crash
  ASSERT_EQ(before.size(), 3u);  // "gone" was purged

  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->List("", "", 0), before);
  JobStats stats = reopened->Stats();
  EXPECT_EQ(stats.total, 3);
  EXPECT_EQ(stats.completed, 1);
  EXPECT_EQ(stats.failed, 1);
  EXPECT_EQ(stats.queued, 1);
  EXPECT_EQ(*reopened->ReadDocument("b"), "ABC");
  // Replayed, then folded at once: the snapshot holds the records with their small
  // documents inside, the journal is empty again.
  Result<json::Value> snapshot = json::Parse(Slurp(path_));
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ((*snapshot)["b"]["job"]["payloadBase64"], "QUJD");
  EXPECT_FALSE((*snapshot)["b"].contains("spool"));
  EXPECT_EQ((*snapshot)["a"]["job"]["payloadBase64"], "");  // completed: dropped
  EXPECT_EQ(Slurp(journal_).find('\n'), Slurp(journal_).size() - 1);
}

TEST_F(JournalTest, DamagedLastRecordIsDroppedNotTheStore) {
  struct Case {
    const char* name;
    // The journal with its last record (from `start` to the end) damaged.
    std::function<std::string(std::string, size_t)> damage;
  };
  const Case cases[] = {
      {"torn body", [](std::string j, size_t) { return j.substr(0, j.size() - 2); }},
      {"torn header", [](std::string j, size_t start) { return j.substr(0, start + 3); }},
      {"bit flip in body",
       [](std::string j, size_t) {
         j[j.size() - 4] ^= 0x01;
         return j;
       }},
      {"garbage header",
       [](std::string j, size_t start) {
         j[start] = 'Z';
         return j;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(journal_);
    size_t start = 0;
    {
      auto store = Open();
      ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
      ASSERT_TRUE(store->Create(SmallJob("b")).status.ok());
      start = Slurp(journal_).size();
      ASSERT_TRUE(store->Create(SmallJob("c")).status.ok());
    }
    Spit(journal_, c.damage(Slurp(journal_), start));
    testing::CapturedLog log(dir_.Sub("log.txt"));
    {
      auto store = Open();
      ASSERT_TRUE(store);
      EXPECT_TRUE(store->Get("a").has_value());
      EXPECT_TRUE(store->Get("b").has_value());
      EXPECT_FALSE(store->Get("c").has_value());
      EXPECT_NE(log.Text().find("dropped a damaged record"), std::string::npos) << log.Text();
      // The store goes on: a new change after the damaged one is kept.
      ASSERT_TRUE(store->Create(SmallJob("d")).status.ok());
    }
    auto again = Open();
    EXPECT_EQ(again->Stats().total, 3);
    EXPECT_TRUE(again->Get("d").has_value());
    fs::remove(dir_.Sub("log.txt"));
  }
}

TEST_F(JournalTest, CrashBetweenFoldSteps) {
  std::vector<JobRecord> want;
  std::string stale;
  {
    auto store = Open();
    ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
    ASSERT_TRUE(store->Create(SmallJob("b")).status.ok());
    Finish(store.get(), "a", "failed");
    ASSERT_TRUE(store->Retry("a").ok());
    stale = Slurp(journal_);
    ASSERT_TRUE(store->Fold().ok());
    want = WithDocuments(*store, store->List("", "", 0));
  }
  ASSERT_EQ(Slurp(path_), EncodeJobsFile(want));
  // The new snapshot is in place but the old journal was not yet replaced: it names
  // the snapshot before, and is not replayed over the new one.
  Spit(journal_, stale);
  testing::CapturedLog log(dir_.Sub("log.txt"));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(WithDocuments(*store, store->List("", "", 0)), want);
  EXPECT_NE(log.Text().find("does not follow"), std::string::npos);
  // The next change starts from a fresh snapshot and journal.
  ASSERT_TRUE(store->Create(SmallJob("c")).status.ok());
  store.reset();
  auto reopened = Open();
  EXPECT_EQ(reopened->Stats().total, 3);
  EXPECT_EQ(reopened->Get("a")->status.state, "queued");
}

TEST_F(JournalTest, FoldAtStopWritesTheWholeSnapshot) {
  {
    // A store never changed writes nothing, not even its folder.
    options_.small_store_bytes = 256u << 10;  // rewritten whole
    auto untouched = NewJobStore(dir_.Sub("none/jobs.json"), options_);
    ASSERT_TRUE(untouched.ok());
    ASSERT_TRUE((*untouched)->Fold().ok());
    EXPECT_FALSE(fs::exists(dir_.Sub("none")));
    options_.small_store_bytes = 0;
  }
  auto store = Open();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store->Create(SmallJob(id)).status.ok());
  Finish(store.get(), "b", "completed");
  ASSERT_TRUE(store->Fold().ok());
  // At a stop the file alone holds the store: the documents are inside.
  EXPECT_EQ(Slurp(path_), EncodeJobsFile(WithDocuments(*store, store->List("", "", 0))));
  const std::string journal = Slurp(journal_);
  EXPECT_EQ(journal.find('\n'), journal.size() - 1);  // its header alone
  // A second stop without changes rewrites nothing.
  const auto mtime = fs::last_write_time(path_);
  ASSERT_TRUE(store->Fold().ok());
  EXPECT_EQ(fs::last_write_time(path_), mtime);
  // Reopened from a folded store the journal is taken up as it is, and appended to.
  store.reset();
  store = Open();
  ASSERT_TRUE(store->Create(SmallJob("d")).status.ok());
  EXPECT_GT(Slurp(journal_).size(), journal.size());
  // Records read from the file are encoded only when a save needs them: the next
  // stop writes them exactly as before.
  ASSERT_TRUE(store->Fold().ok());
  EXPECT_EQ(Slurp(path_), EncodeJobsFile(WithDocuments(*store, store->List("", "", 0))));
  store.reset();
  EXPECT_EQ(Open()->Stats().total, 4);
}

TEST_F(JournalTest, JournalFoldsInTheBackgroundOnceLargerThanTheSnapshot) {
  options_.fold_slack_bytes = 0;
  Poster poster;
  auto store = Open();
  store->SetBackgroundSaves(poster.Fn());
  for (int i = 0; i < 20; i++) {
    const std::string id = "job" + std::to_string(i);
    ASSERT_TRUE(store->Create(SmallJob(id)).status.ok());
    Finish(store.get(), id, "completed");
  }
  // Three journal records per job against one record in the snapshot: the journal
  // outgrows the snapshot again and again, and each time a fold (posted) brings it
  // back to its header, so it never holds much more than the snapshot.
  ASSERT_TRUE(testing::Eventually([&] {
    auto doc = json::Parse(Slurp(path_));
    return doc.ok() && doc->size() >= 10 &&
           Slurp(journal_).size() <= EncodeJobsFile(store->List("", "", 0)).size() + 4096;
  }));
  store->SetBackgroundSaves(nullptr);
  store.reset();
  EXPECT_EQ(Open()->Stats().total, 20);
}

TEST_F(JournalTest, SmallStoreRewritesTheSnapshotAndKeepsNoJournal) {
  options_.small_store_bytes = 256u << 10;  // rewritten whole
  auto store = Open();
  ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
  Finish(store.get(), "a", "completed");
  EXPECT_EQ(Slurp(path_), EncodeJobsFile(store->List("", "", 0)));
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(JournalTest, QueueBounds) {
  options_.max_queued_jobs = 2;
  options_.max_queued_payload_bytes = 20;
  auto store = Open();
  ASSERT_TRUE(store->Create(SmallJob("a")).created);  // a document of 9 bytes
  ASSERT_TRUE(store->Create(SmallJob("b")).created);
  // The count bound: nothing is stored.
  JobStore::CreateResult full = store->Create(SmallJob("c"));
  EXPECT_FALSE(full.created);
  EXPECT_TRUE(full.queue_full);
  EXPECT_EQ(full.status.message(), kErrQueueFull);
  EXPECT_FALSE(store->Get("c").has_value());
  // A known id still answers with its record.
  JobStore::CreateResult known = store->Create(SmallJob("a"));
  EXPECT_FALSE(known.created);
  EXPECT_FALSE(known.queue_full);
  EXPECT_EQ(known.record.status.state, "queued");
  // A finished job leaves the queue.
  Finish(store.get(), "a", "completed");
  EXPECT_TRUE(store->Create(SmallJob("c", "QUJD")).created);  // 3 bytes: 12 held
  Finish(store.get(), "b", "failed");
  // The document bound: 3 + 21 > 20.
  full = store->Create(SmallJob("d", std::string(28, 'A')));
  EXPECT_TRUE(full.queue_full);
  EXPECT_TRUE(store->Create(SmallJob("d", std::string(20, 'A'))).created);  // 3 + 15
  EXPECT_EQ(store->Stats().queued, 2);
  store.reset();
  auto reopened = Open();
  EXPECT_EQ(reopened->Stats().total, 4);
}

}  // namespace
}  // namespace plovex::jobs

namespace plovex::jobs {
namespace {

// A store opened from "jobs.json" alone takes the file over as its snapshot: its
// first change starts the journal beside it instead of rewriting it.
TEST_F(JournalTest, ExistingFileIsTakenOverAsTheSnapshot) {
  options_.small_store_bytes = 256u << 10;  // rewritten whole
  {
    auto store = Open();
    ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
    ASSERT_TRUE(store->Create(SmallJob("b")).status.ok());
  }
  ASSERT_FALSE(fs::exists(journal_));
  const std::string snapshot = Slurp(path_);
  options_.small_store_bytes = 0;
  {
    auto store = Open();
    ASSERT_TRUE(store->Create(SmallJob("c")).status.ok());
    Finish(store.get(), "a", "completed");
  }
  EXPECT_EQ(Slurp(path_), snapshot);
  EXPECT_TRUE(fs::exists(journal_));
  auto reopened = Open();
  EXPECT_EQ(reopened->Stats().total, 3);
  EXPECT_EQ(reopened->Stats().completed, 1);
}

// The files of the spool folder.
std::set<std::string> SpoolFiles(const std::string& spool) {
  std::set<std::string> names;
  if (!fs::exists(spool)) return names;
  for (const auto& e : fs::directory_iterator(spool)) names.insert(e.path().filename().string());
  return names;
}

// A document is written once, into a private file of its own named by random text
// (never by the client's id), and removed once no record needs it.
TEST_F(JournalTest, DocumentsLiveInTheSpoolWhileARecordNeedsThem) {
  options_.max_held_document_bytes = 0;  // every document goes to the spool
  const std::string spool = dir_.Sub("jobs.spool");
  EXPECT_EQ(SpoolPath(path_), spool);
  auto store = Open();
  JobStore::CreateResult created = store->Create(SmallJob("../../etc/passwd"));
  ASSERT_TRUE(created.status.ok());
  ASSERT_EQ(SpoolFiles(spool).size(), 1u);
  EXPECT_EQ(fs::path(created.document.path).parent_path(), spool);
  EXPECT_EQ(fs::path(created.document.path).filename().string().size(), 32u);
  EXPECT_EQ(Slurp(created.document.path), "%PDF-1.1\n");
  struct stat st {};
  ASSERT_EQ(stat(spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(created.document.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The record names the file; the document itself is not written again.
  const std::string files = Slurp(path_) + Slurp(journal_);
  EXPECT_NE(files.find(fs::path(created.document.path).filename().string()), std::string::npos);
  EXPECT_EQ(files.find("JVBERi0xLjEK"), std::string::npos);

  // Failed: kept for a retry. Completed: removed by the save that records it.
  ASSERT_TRUE(store->Create(SmallJob("b")).status.ok());
  Finish(store.get(), "../../etc/passwd", "failed");
  Finish(store.get(), "b", "completed");
  EXPECT_EQ(SpoolFiles(spool).size(), 1u);
  ASSERT_TRUE(store->Create(SmallJob("c")).status.ok());
  EXPECT_EQ(SpoolFiles(spool).size(), 2u);  // the failed job's and c's
  EXPECT_TRUE(fs::exists(created.document.path));
  // Purged: its document goes too.
  ASSERT_TRUE(store->Purge(SystemTime::max()).ok());
  ASSERT_TRUE(store->Purge(SystemTime::max()).ok());
  EXPECT_FALSE(fs::exists(created.document.path));
  EXPECT_EQ(SpoolFiles(spool).size(), 1u);  // c, still queued
}

// After a crash the records name their documents; opening removes files no record
// names, and a record whose file is gone keeps no document. At a stop the snapshot
// holds the documents inside, as the only copy needed.
TEST_F(JournalTest, OpeningSettlesTheSpoolAndAStopPutsTheDocumentsInside) {
  options_.max_held_document_bytes = 0;  // every document goes to the spool
  const std::string spool = dir_.Sub("jobs.spool");
  std::string lost;
  {
    auto store = Open();
    ASSERT_TRUE(store->Create(SmallJob("a")).status.ok());
    ASSERT_TRUE(store->Create(SmallJob("b", "QUJD")).status.ok());
    lost = store->Create(SmallJob("lost")).document.path;
  }  // no fold: as after a crash
  ASSERT_TRUE(fs::remove(lost));
  Spit(spool + "/0123456789abcdef0123456789abcdef", "left by a crash");
  Spit(spool + "/keep-me", "not ours");
  testing::CapturedLog log(dir_.Sub("log.txt"));
  {
    auto store = Open();
    EXPECT_EQ(*store->ReadDocument("a"), "%PDF-1.1\n");
    EXPECT_EQ(*store->ReadDocument("b"), "ABC");
    EXPECT_TRUE(store->ReadDocument("lost").status().Is(Code::kNotFound));
    EXPECT_NE(log.Text().find("missing from the spool"), std::string::npos) << log.Text();
    EXPECT_EQ(SpoolFiles(spool).size(), 3u);  // a's, b's and the file not ours
    EXPECT_TRUE(SpoolFiles(spool).contains("keep-me"));
    ASSERT_TRUE(store->Fold().ok());
    ASSERT_TRUE(store->Fold().ok());  // nothing changed since: nothing written
  }
  const std::string file = Slurp(path_);
  EXPECT_EQ(file.find("\"spool\""), std::string::npos);
  EXPECT_NE(file.find("\"payloadBase64\": \"QUJD\""), std::string::npos);
  // Reopened from that file, the documents are put back into the spool as new files;
  // those of the last run are no longer named and go.
  const std::set<std::string> before = SpoolFiles(spool);
  auto store = Open();
  EXPECT_EQ(*store->ReadDocument("b"), "ABC");
  const std::set<std::string> after = SpoolFiles(spool);
  EXPECT_EQ(after.size(), 3u);
  EXPECT_TRUE(after.contains("keep-me"));
  for (const std::string& name : before) {
    if (name != "keep-me") {
      EXPECT_FALSE(after.contains(name)) << name;
    }
  }
}

// A small document is held and written inside the record that accepts its job, once:
// the record's later changes are journaled without it. A larger one goes to the spool.
// Every snapshot holds the small ones inside; the one at a stop holds both.
TEST_F(JournalTest, SmallDocumentsGoInsideTheirRecordsLargeOnesToTheSpool) {
  struct Case {
    const char* name;
    size_t size;
    bool held;
  };
  const Case cases[] = {
      {"a receipt", 300, true},
      {"at the bound", kMaxHeldDocumentBytes, true},
      {"past the bound", kMaxHeldDocumentBytes + 1, false},
  };
  const std::string spool = dir_.Sub("jobs.spool");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(journal_);
    fs::remove_all(spool);
    std::string document(c.size, '\0');
    for (size_t i = 0; i < document.size(); i++) document[i] = static_cast<char>(i * 31 + 7);
    const std::string base64 = EncodeBase64(document);
    auto count = [&base64](const std::string& text) {
      size_t n = 0;
      for (size_t at = text.find(base64); at != std::string::npos; at = text.find(base64, at + 1)) {
        n++;
      }
      return n;
    };
    {
      auto store = Open();
      JobStore::CreateResult created = store->Create(SmallJob("j", base64));
      ASSERT_TRUE(created.status.ok());
      EXPECT_EQ(created.document.bytes != nullptr, c.held);
      EXPECT_EQ(created.document.path.empty(), c.held);
      EXPECT_EQ(SpoolFiles(spool).size(), c.held ? 0u : 1u);
      Finish(store.get(), "j", "failed");  // two more changes of the record
      EXPECT_EQ(count(Slurp(path_) + Slurp(journal_)), c.held ? 1u : 0u);
    }  // no fold: as after a crash
    {
      auto store = Open();
      EXPECT_EQ(*store->ReadDocument("j"), document);
      // Replayed, then folded at once, while running.
      Result<json::Value> snapshot = json::Parse(Slurp(path_));
      ASSERT_TRUE(snapshot.ok());
      EXPECT_EQ((*snapshot)["j"]["job"]["payloadBase64"], c.held ? base64 : "");
      EXPECT_EQ((*snapshot)["j"].contains("spool"), !c.held);
      ASSERT_TRUE(store->Retry("j").ok());
      EXPECT_EQ(count(Slurp(journal_)), 0u);  // the snapshot holds it
    }                                         // a crash again
    auto store = Open();
    EXPECT_EQ(*store->ReadDocument("j"), document);
    EXPECT_EQ(store->Get("j")->status.state, "queued");
    ASSERT_TRUE(store->Fold().ok());
    EXPECT_EQ(Slurp(path_), EncodeJobsFile(WithDocuments(*store, store->List("", "", 0))));
    EXPECT_EQ(count(Slurp(path_)), 1u);
  }
}

// What a crash of the agent as it was before it held documents leaves (made by the
// agent of commit c56282c, killed after a day's changes: every document in the spool,
// the records of the last minutes in the journal) opens with nothing lost, and the
// next stop writes exactly the file that agent would have written at its stop.
TEST_F(JournalTest, ACrashOfTheSpoolOnlyAgentOpensWithNothingLost) {
  const char* source = std::getenv("PLOVEX_SOURCE_DIR");
  const fs::path data = fs::path(source ? source : ".") / "src/jobs/testdata/crashed_store";
  ASSERT_TRUE(fs::exists(data / "jobs.journal")) << data;
  fs::copy(data / "jobs.json", path_);
  fs::copy(data / "jobs.journal", journal_);
  fs::copy(data / "jobs.spool", dir_.Sub("jobs.spool"));
  const std::string stop = Slurp(data / "stop.json");
  Result<json::Value> want = json::Parse(stop);
  ASSERT_TRUE(want.ok());

  testing::CapturedLog log(dir_.Sub("log.txt"));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(log.Text().find("dropped"), std::string::npos) << log.Text();
  EXPECT_EQ(store->Stats().total, static_cast<int64_t>(want->size()));
  for (const auto& [id, record] : want->items()) {
    SCOPED_TRACE(id);
    const std::string payload = record["job"]["payloadBase64"].get<std::string>();
    Result<std::string> document = store->ReadDocument(id);
    EXPECT_EQ(document.ok(), !payload.empty());
    if (document.ok()) {
      EXPECT_EQ(EncodeBase64(*document), payload);
    }
  }
  ASSERT_TRUE(store->Fold().ok());
  EXPECT_TRUE(Slurp(path_) == stop);
}

// A spool file that cannot be read never costs the stop's snapshot: that document is
// left out (its record keeps the file's name, for a later try), everything else is
// written, and the next stop tries again.
TEST_F(JournalTest, AStopLeavesOutADocumentItCannotRead) {
  const std::string large(kMaxHeldDocumentBytes + 1, 'L');
  std::string unreadable;
  {
    auto store = Open();
    ASSERT_TRUE(store->Create(SmallJob("small", "QUJD")).status.ok());
    ASSERT_TRUE(store->Create(SmallJob("fine", EncodeBase64(large))).status.ok());
    JobStore::CreateResult created = store->Create(SmallJob("damaged", EncodeBase64(large)));
    ASSERT_TRUE(created.status.ok());
    unreadable = created.document.path;
    // A name that opens and fails at its first read (a permission the owner lacks
    // would not stop a test run as root).
    ASSERT_TRUE(fs::remove(unreadable));
    ASSERT_TRUE(fs::create_directory(unreadable));
    testing::CapturedLog log(dir_.Sub("log.txt"));
    ASSERT_TRUE(store->Fold().ok());
    Result<json::Value> file = json::Parse(Slurp(path_));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ((*file)["small"]["job"]["payloadBase64"], "QUJD");
    EXPECT_EQ((*file)["fine"]["job"]["payloadBase64"], EncodeBase64(large));
    EXPECT_FALSE((*file)["fine"].contains("spool"));
    EXPECT_EQ((*file)["damaged"]["job"]["payloadBase64"], "");
    EXPECT_EQ((*file)["damaged"]["spool"], fs::path(unreadable).filename().string());
    const std::string text = log.Text();
    EXPECT_NE(text.find("job damaged: its document is left out of"), std::string::npos) << text;
    EXPECT_EQ(text.find("job fine"), std::string::npos) << text;
    // Readable again: the next stop puts it inside.
    ASSERT_TRUE(fs::remove(unreadable));
    Spit(unreadable, large);
    ASSERT_TRUE(store->Fold().ok());
  }
  EXPECT_EQ(Slurp(path_).find("\"spool\""), std::string::npos);
  auto store = Open();
  EXPECT_EQ(*store->ReadDocument("damaged"), large);
}

// A document the stored text cannot give (hand-edited) is dropped; the store opens.
TEST_F(JournalTest, UndecodablePayloadIsDroppedNotTheStore) {
  Spit(path_, R"({"x": {"job": {"id": "x", "payloadBase64": "not base64!"},
                 "status": {"state": "queued", "updatedAt": "2026-01-02T03:04:05Z"}}})");
  testing::CapturedLog log(dir_.Sub("log.txt"));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Get("x").has_value());
  EXPECT_TRUE(store->ReadDocument("x").status().Is(Code::kNotFound));
  EXPECT_NE(log.Text().find("its document is not kept"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace plovex::jobs
