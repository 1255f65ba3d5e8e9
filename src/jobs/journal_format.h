#pragma once
// The job store's journal ("jobs.journal"): the changes made since the snapshot it
// follows, one record per change, appended in order. Written by journal::Writer,
// read by journal::Reader.
//
// The file begins with a header line naming that snapshot:
//   "plovex-jobs-journal 1 <crc32 of the snapshot, 8 hex digits> <its size>\n"
// followed by records, each a record line and a body:
//   "<type> <body length> <crc32 of the body, 8 hex digits>\n<body>\n"
// The body is text of any length; the CRC is Crc32 (common/crc32.h). A record line is
// at most kMaxRecordLine bytes. A record is whole only with its final line break, so a
// write cut short anywhere is seen as damage.
//
// Record types (what the body holds is the store's business):
//   kPut     sets records: a jobs file of their members, each with its document
//   kStatus  sets records without their documents: each keeps the one held before
//   kDelete  removes records: a JSON array of their ids

#include <cstdint>
#include <string>
#include <string_view>

namespace plovex::jobs::journal {

enum class RecordType : char { kPut = 'P', kStatus = 'S', kDelete = 'D' };

inline constexpr std::string_view kMagic = "plovex-jobs-journal 1";
inline constexpr size_t kMaxRecordLine = 64;

// The header line of a journal following a snapshot of `size` bytes whose CRC is
// `crc`.
std::string Header(uint32_t crc, uint64_t size);

}  // namespace plovex::jobs::journal
