// The jobs file's text: records written from their pieces with documents inside, and
// the member scanner's view of a file.

#include "jobs/jobs_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/crc32.h"
#include "common/file_util.h"
#include "testing/file_io.h"
#include "testing/temp_dir.h"

namespace plovex::jobs {
namespace {

JobRecord Record(std::string id, std::string state) {
  JobRecord r;
  r.job.id = id;
  r.job.client_id = "c<1>";
  r.job.destination = "tcp";
  r.job.content_type = "escpos";
  r.job.copies = 1;
  r.status.id = std::move(id);
  r.status.state = std::move(state);
  r.status.updated_at = SystemTime(std::chrono::seconds(1'700'000'000));
  return r;
}

// A file written from pieces is exactly the encoder's file of the same records: a
// document held in memory and one read from its file go inside as Base64; a record
// naming its spool file keeps the name.
TEST(JobsFileTest, WrittenFromPiecesAsTheEncoderWritesIt) {
  testing::TempDir dir("jobs-file-test-");
  const std::string document_file = dir.Sub("document");
  std::string large(800 * 1024 + 1, '\0');  // read in more than one part
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<char>(i * 7);
  testing::WriteAll(document_file, large);

  JobRecord held = Record("held", "queued");
  JobRecord from_file = Record("from-file", "failed");
  JobRecord named = Record("named", "processing");
  JobRecord none = Record("none", "completed");
  std::vector<FileRecord> records(4);
  records[0].text = EncodeRecordText("from-file", from_file, "0123456789abcdef0123456789abcdef");
  records[0].document_file = document_file;
  records[0].inside_tail = EncodeRecordTail(from_file, "");
  records[1].text = EncodeRecordText("held", held, "");
  records[1].document = std::make_shared<const std::string>("receipt\n");
  records[2].text = EncodeRecordText("named", named, "fedcba9876543210fedcba9876543210");
  records[3].text = EncodeRecordText("none", none, "");
  const std::string path = dir.Sub("jobs.json");
  Result<WrittenFile> written = WriteJobsFile(path, records);
  ASSERT_TRUE(written.ok()) << written.status().message();

  from_file.job.payload_base64 = EncodeBase64(large);
  held.job.payload_base64 = EncodeBase64("receipt\n");
  named.spool = "fedcba9876543210fedcba9876543210";
  const std::string want = EncodeJobsFile({held, from_file, named, none});
  const std::string got = testing::ReadAll(path);
  EXPECT_TRUE(got == want) << got.substr(0, 1500);
  EXPECT_EQ(written->size, want.size());
  EXPECT_EQ(written->crc, Crc32(want));

  ASSERT_TRUE(WriteJobsFile(path, {}).ok());
  EXPECT_EQ(testing::ReadAll(path), "{}");
}

TEST(JobsFileTest, MemberScanner) {
  struct Case {
    const char* text;
    std::vector<std::string> ids;  // the members found, in order
    std::string error;             // or the error
  };
  const Case cases[] = {
      {"", {}, ""},
      {" \n null \n", {}, ""},
      {"{}", {}, ""},
      {R"({"b": {}, "a": {"x": "}{\"]"}, "": [1, {"y": 2}]})", {"b", "a", ""}, ""},
      {R"({"\u0061\n": 1})", {"a\n"}, ""},
      {R"({"a": 1,})", {"a"}, "jobs file: malformed JSON at byte 8"},
      {R"({"a" 1})", {}, "jobs file: malformed JSON at byte 5"},
      {R"({"a": {"b": 1})", {"a"}, "jobs file: malformed JSON at byte 14"},
      {R"({"a": 1} x)", {"a"}, "jobs file: malformed JSON at byte 9"},
      {"[]", {}, "jobs file: expected a JSON object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> ids;
    Status s = ScanMembers(c.text, [&ids](const std::string& id, std::string_view, uint64_t) {
      ids.push_back(id);
      return Status::OK();
    });
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(s.message(), c.error);
  }
  // Each member's size is what it takes in a file of its own record (the sizes the
  // store counts before it encodes a record read from disk).
  const JobRecord a = Record("a", "queued");
  const std::string file = EncodeJobsFile({a, Record("bb", "failed")});
  uint64_t total = 0;
  ASSERT_TRUE(ReadJobsText(file, [&](const std::string& id, JobRecord r, uint64_t bytes) {
                if (id == "a") {
                  EXPECT_EQ(r, a);
                  EXPECT_EQ(bytes, EncodeRecordText(id, r, "")->size() + 2);
                }
                total += bytes;
              }).ok());
  EXPECT_EQ(total, file.size() - 2);  // "{\n" and "\n}" for the last member's ",\n"
}

}  // namespace
}  // namespace plovex::jobs
