#pragma once
// The text of a jobs file ("jobs.json", and the bodies of journal records): one JSON
// object mapping each job id to its JobRecord, ids in ascending byte order, two-space
// indent, the JSON encoder's escapes, "{}" when empty, no final newline (exactly
// json::EncodeFile of that object).
//
// Writing: a record's text is made once (EncodeRecordText) in pieces around its
// payload's text, so that a document can be put inside (as Base64) without encoding
// the record again; WriteJobsFile writes a whole file from such pieces.
// Reading: the member scanner (ScanMembers) splits the top-level object into its
// members by their brackets and strings alone, and the record reader (ReadRecordText)
// reads each member on its own as events: neither a document of 100,000 members (its
// object would be searched at every insertion) nor one per record is built.
//
// Thread safety: pure functions, and a RecordText never changes once made (pieces are
// shared between threads as shared_ptr<const RecordText>).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "jobs/job.h"

namespace plovex::jobs {

// A record's text: key + kRecordHead + job_head + <payload text> + job_tail + tail.
struct RecordText {
  std::string key;       // `  "id": `
  std::string job_head;  // the encoded job up to its payload's text
  std::string job_tail;  // the encoded job after it
  std::string tail;      // the record's members after the job, and its end
  // The text's size without the payload's text.
  uint64_t size() const;
};
inline constexpr std::string_view kRecordHead = "{\n    \"job\": ";

// The text of `record` stored under `id`, with "spool": `spool` when that is not empty.
// The payload's text is left out, whatever record.job.payload_base64 holds.
std::shared_ptr<const RecordText> EncodeRecordText(const std::string& id, const JobRecord& record,
                                                   std::string_view spool);
// The tail alone, as EncodeRecordText makes it.
std::string EncodeRecordTail(const JobRecord& record, std::string_view spool);
// The pieces of a record's text in order, with `payload` and `tail` in their places.
std::array<std::string_view, 6> RecordPieces(const RecordText& text, std::string_view payload,
                                             std::string_view tail);

// The jobs file of `records` (in ascending id order whatever their order here).
std::string EncodeJobsFile(const std::vector<JobRecord>& records);

// One record of a jobs file being written: its text and what fills its payload.
struct FileRecord {
  std::shared_ptr<const RecordText> text;
  // The document held in memory, written inside as Base64 (null: none).
  std::shared_ptr<const std::string> document;
  // Or a file whose bytes are written inside as Base64, followed by `inside_tail`
  // instead of the text's tail. A file that cannot be read is left out: the record is
  // written as its text says (naming its spool file).
  std::string document_file;
  std::string inside_tail;
};
// What WriteJobsFile wrote: the file's CRC-32 and size, and the records whose
// document file it left out (their index, and why).
struct WrittenFile {
  uint32_t crc = 0;
  uint64_t size = 0;
  std::vector<std::pair<size_t, Status>> left_out;
};
// Writes the jobs file of `records` (in the order given) to `path` as WriteFileAtomic
// does, reading each document file a part at a time; a document file that fails
// part of the way through is left out of a new attempt. Errors: the write's.
Result<WrittenFile> WriteJobsFile(const std::string& path, const std::vector<FileRecord>& records);

// Calls `member` with each member of the jobs file `text` in file order: its id, its
// value's text (not yet checked) and the size of its text in the file (as a member
// of a file of that record alone would take). Stops at the first error `member`
// returns. A blank text or null has no members. Errors: "jobs file: malformed JSON
// at byte N" (kInvalidArgument), the parser's own error for a text that is not an
// object, "jobs file: expected a JSON object, got <type>".
using MemberFn =
    std::function<Status(const std::string& id, std::string_view value, uint64_t bytes)>;
Status ScanMembers(std::string_view text, const MemberFn& member);

// Reads the record text `value` stored under `id` (DecodeRecord's rules and errors,
// wrapped in "job <id>"). The key is the record's id: a record whose job or status
// names another id, or none, is read under the key.
Status ReadRecordText(std::string_view value, const std::string& id, JobRecord* record);

// ScanMembers and ReadRecordText together: each record of `text` in file order.
using RecordFn = std::function<void(const std::string& id, JobRecord record, uint64_t bytes)>;
Status ReadJobsText(std::string_view text, const RecordFn& record);

}  // namespace plovex::jobs
