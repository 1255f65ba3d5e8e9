// The journal's bytes, written and read in memory: framing, CRC and every kind of
// damage a crash or a bad disk leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/crc32.h"
#include "jobs/journal_reader.h"
#include "jobs/journal_writer.h"

namespace plovex::jobs::journal {
namespace {

std::string BigString(const std::string& part, size_t n) {
  std::string out;
  while (out.size() < n) out += part;
  out.resize(n);
  return out;
}

// Replaces the CRC of the record at `at` in `text` by the one of its (changed) body.
void FixChecksum(std::string& text, size_t at) {
  const size_t nl = text.find('\n', at);
  unsigned long long length = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + at + 2, "%llu", &length), 1);
  const uint32_t crc = Crc32(std::string_view(text).substr(nl + 1, length));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", crc);
  text.replace(nl - 8, 8, hex);
}

class JournalBytesTest : public ::testing::Test {
 protected:
  class StringSink : public Sink {
   public:
    Status Append(std::string_view data) override {
      if (fail) return Status::Error("write: no space left on device");
      contents.append(data);
      return Status::OK();
    }
    Status Sync() override {
      ++syncs;
      return Status::OK();
    }
    std::string contents;
    int syncs = 0;
    bool fail = false;
  };

  class ReportCollector : public Reader::Reporter {
   public:
    void Corruption(uint64_t offset, uint64_t bytes, std::string_view reason) override {
      ++reports;
      this->offset = offset;
      dropped += bytes;
      message += std::string(reason) + ";";
    }
    int reports = 0;
    uint64_t offset = 0;
    uint64_t dropped = 0;
    std::string message;
  };

  JournalBytesTest() {
    sink_.contents = Header(0x1234abcd, 42);
    writer_ = std::make_unique<Writer>(&sink_, sink_.contents.size());
  }

  // Adds a record and returns where it begins.
  size_t Write(RecordType type, const std::string& body) {
    const size_t at = writer_->length();
    EXPECT_TRUE(writer_->AddRecord(type, {body}).ok());
    EXPECT_TRUE(writer_->Sync().ok());
    return at;
  }

  // Everything the reader gives for `text`: "<type>:<body>" per record, then "EOF".
  std::vector<std::string> ReadAll(const std::string& text) {
    report_ = ReportCollector();
    Reader reader(text, &report_);
    std::vector<std::string> out;
    header_ = std::string(reader.ReadHeader());
    RecordType type;
    std::string_view body;
    while (reader.ReadRecord(&type, &body)) {
      out.push_back(std::string(1, static_cast<char>(type)) + ":" + std::string(body));
    }
    out.push_back("EOF");
    end_of_good_ = reader.end_of_good();
    return out;
  }
  std::vector<std::string> ReadAll() { return ReadAll(sink_.contents); }

  StringSink sink_;
  std::unique_ptr<Writer> writer_;
  ReportCollector report_;
  std::string header_;
  uint64_t end_of_good_ = 0;
};

TEST_F(JournalBytesTest, HeaderNamesTheSnapshot) {
  EXPECT_EQ(Header(0x0000beef, 513), "plovex-jobs-journal 1 0000beef 513\n");
  EXPECT_EQ(ReadAll(), std::vector<std::string>{"EOF"});
  EXPECT_EQ(header_, Header(0x1234abcd, 42));
  EXPECT_EQ(report_.reports, 0);
  // No text: nothing to report. A header cut short, or another file's first line: no
  // journal at all.
  EXPECT_EQ(ReadAll(""), std::vector<std::string>{"EOF"});
  EXPECT_EQ(report_.reports, 0);
  for (const std::string& text :
       {std::string("plovex-jobs-journal 1 1234"), std::string("{\n  \"a\": 1\n}\n")}) {
    EXPECT_EQ(ReadAll(text), std::vector<std::string>{"EOF"});
    EXPECT_EQ(header_, "");
    EXPECT_EQ(report_.reports, 1) << text;
    EXPECT_EQ(report_.dropped, text.size());
  }
}

TEST_F(JournalBytesTest, RecordsComeBackAsWritten) {
  const std::vector<std::pair<RecordType, std::string>> records = {
      {RecordType::kPut, "{\n  \"a\": {}\n}"},
      {RecordType::kStatus, ""},
      {RecordType::kDelete, "[\"a\"]"},
      {RecordType::kPut, "\n\n"},  // line breaks inside a body are its own
  };
  std::string framed = sink_.contents;
  std::vector<std::string> want;
  for (const auto& [type, body] : records) {
    Write(type, body);
    char line[64];
    std::snprintf(line, sizeof line, "%c %zu %08x\n", static_cast<char>(type), body.size(),
                  Crc32(body));
    framed += line + body + "\n";
    want.push_back(std::string(1, static_cast<char>(type)) + ":" + body);
  }
  want.push_back("EOF");
  // The exact framing older journals hold.
  EXPECT_EQ(sink_.contents, framed);
  EXPECT_EQ(ReadAll(), want);
  EXPECT_EQ(report_.reports, 0);
  EXPECT_EQ(end_of_good_, sink_.contents.size());
  EXPECT_EQ(writer_->length(), sink_.contents.size());
}

TEST_F(JournalBytesTest, ManyAndLargeRecordsInOneSync) {
  std::vector<std::string> want;
  for (int i = 0; i < 3000; i++) {
    const std::string body = BigString(std::to_string(i) + ".", i % 97);
    const size_t cut = std::min<size_t>(3, body.size());
    ASSERT_TRUE(writer_->AddRecord(RecordType::kPut, {body.substr(0, cut), body.substr(cut)}).ok());
    want.push_back("P:" + body);
    if (i == 1500) {
      const std::string large = BigString("large", 300000);
      ASSERT_TRUE(writer_->AddRecord(RecordType::kPut, {large}).ok());
      want.push_back("P:" + large);
    }
  }
  ASSERT_TRUE(writer_->Sync().ok());
  EXPECT_EQ(sink_.syncs, 1);
  want.push_back("EOF");
  EXPECT_EQ(ReadAll(), want);
  EXPECT_EQ(writer_->length(), sink_.contents.size());
}

// A write cut short at any length: the records wholly before the cut come back, the
// rest is reported once, and appending may go on where the last whole record ends.
TEST_F(JournalBytesTest, TruncationAtEveryLength) {
  const size_t header = sink_.contents.size();
  std::vector<size_t> ends = {header};  // where each whole record ends
  Write(RecordType::kPut, "{\n  \"first\": 1\n}");
  ends.push_back(sink_.contents.size());
  Write(RecordType::kDelete, "[]");
  ends.push_back(sink_.contents.size());
  Write(RecordType::kStatus, BigString("xy\n", 300));
  ends.push_back(sink_.contents.size());
  const std::string whole = sink_.contents;
  const std::vector<std::string> records = {"P:{\n  \"first\": 1\n}", "D:[]",
                                            "S:" + BigString("xy\n", 300)};
  for (size_t cut = header; cut <= whole.size(); cut++) {
    SCOPED_TRACE(cut);
    size_t good = 0;
    while (good + 1 < ends.size() && ends[good + 1] <= cut) good++;
    std::vector<std::string> want(records.begin(), records.begin() + good);
    want.push_back("EOF");
    EXPECT_EQ(ReadAll(whole.substr(0, cut)), want);
    EXPECT_EQ(end_of_good_, ends[good]);
    EXPECT_EQ(report_.reports, cut == ends[good] ? 0 : 1) << report_.message;
    EXPECT_EQ(report_.dropped, cut - ends[good]);
  }
}

// One changed byte anywhere after the header is found (the type is outside the CRC,
// but no single changed bit turns one type into another): the records before it come
// back.
TEST_F(JournalBytesTest, AFlippedByteAnywhereIsFound) {
  std::vector<size_t> starts;
  starts.push_back(Write(RecordType::kPut, "{\n  \"a\": {\"x\": 1}\n}"));
  starts.push_back(Write(RecordType::kStatus, "{\n  \"b\": {}\n}"));
  starts.push_back(Write(RecordType::kDelete, "[\"a\", \"b\"]"));
  starts.push_back(sink_.contents.size());
  const std::string whole = sink_.contents;
  for (size_t at = starts[0]; at < whole.size(); at++) {
    for (unsigned char bit : {0x01, 0x04, 0x20}) {
      SCOPED_TRACE(std::to_string(at) + " ^ " + std::to_string(bit));
      std::string damaged = whole;
      damaged[at] = static_cast<char>(damaged[at] ^ bit);
      size_t record = 0;
      while (starts[record + 1] <= at) record++;
      const std::vector<std::string> read = ReadAll(damaged);
      EXPECT_EQ(read.size(), record + 1);
      EXPECT_EQ(report_.reports, 1);
      EXPECT_EQ(report_.offset, starts[record]);
      EXPECT_EQ(end_of_good_, starts[record]);
    }
  }
}

TEST_F(JournalBytesTest, DamageOfEachKindIsNamed) {
  struct Case {
    const char* name;
    std::function<void(std::string& text, size_t second)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"a bad CRC",
       [](std::string& text, size_t second) {
         const size_t nl = text.find('\n', second);
         text[nl - 1] = text[nl - 1] == '0' ? '1' : '0';
       },
       "checksum mismatch"},
      {"a changed body with its CRC made to fit, of a type that does not exist",
       [](std::string& text, size_t second) {
         text[second] = 'X';
         FixChecksum(text, second);
       },
       "unknown record type"},
      {"a torn record line", [](std::string& text, size_t second) { text.resize(second + 4); },
       "torn record line"},
      {"a record line that does not parse",
       [](std::string& text, size_t second) { text[second + 1] = '-'; }, "bad record line"},
      {"a body without its final line break", [](std::string& text, size_t) { text.pop_back(); },
       "record cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.contents = Header(1, 2);
    writer_ = std::make_unique<Writer>(&sink_, sink_.contents.size());
    Write(RecordType::kPut, "{}");
    const size_t second = Write(RecordType::kPut, "{\"b\": 2}");
    c.damage(sink_.contents, second);
    EXPECT_EQ(ReadAll(), (std::vector<std::string>{"P:{}", "EOF"}));
    EXPECT_EQ(report_.message, std::string(c.reason) + ";");
    EXPECT_EQ(report_.offset, second);
    EXPECT_EQ(end_of_good_, second);
  }
}

// The reader of the bodies may refuse one: it and what follows are dropped as damage.
TEST_F(JournalBytesTest, RejectedRecordEndsTheGoodPart) {
  Write(RecordType::kPut, "{}");
  const size_t second = Write(RecordType::kPut, "not a jobs file");
  Write(RecordType::kPut, "{}");
  Reader reader(sink_.contents, &report_);
  ASSERT_FALSE(reader.ReadHeader().empty());
  RecordType type;
  std::string_view body;
  ASSERT_TRUE(reader.ReadRecord(&type, &body));
  ASSERT_TRUE(reader.ReadRecord(&type, &body));
  EXPECT_EQ(reader.last_record_offset(), second);
  reader.Reject("jobs file: malformed JSON at byte 0");
  EXPECT_FALSE(reader.ReadRecord(&type, &body));
  EXPECT_EQ(reader.end_of_good(), second);
  EXPECT_EQ(report_.dropped, sink_.contents.size() - second);
  EXPECT_EQ(report_.message, "jobs file: malformed JSON at byte 0;");
}

TEST_F(JournalBytesTest, AFailedWriteEndsTheWriter) {
  Write(RecordType::kPut, "{}");
  const std::string before = sink_.contents;
  sink_.fail = true;
  EXPECT_FALSE(writer_->AddRecord(RecordType::kPut, {BigString("x", 70000)}).ok());
  sink_.fail = false;
  // Done: nothing more is written, and every call says why.
  EXPECT_EQ(writer_->AddRecord(RecordType::kPut, {"{}"}).message(),
            "write: no space left on device");
  EXPECT_EQ(writer_->Sync().message(), "write: no space left on device");
  EXPECT_EQ(sink_.contents, before);
}

}  // namespace
}  // namespace plovex::jobs::journal
