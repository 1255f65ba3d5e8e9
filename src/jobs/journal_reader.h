#pragma once
// journal::Reader reads a journal's text (journal_format.h) record by record.
//
// Records come in file order until the end of the text or the first damaged record
// (a torn or unparsable record line, a body cut short or without its final line
// break, a CRC that does not match, an unknown type): that record and everything
// after it are reported once to the reporter and not returned, since records are
// appended in order and nothing after a damaged one can be trusted.
//
// Thread safety: none; the text must outlive the reader.

#include <cstdint>
#include <string_view>

#include "jobs/journal_format.h"

namespace plovex::jobs::journal {

class Reader {
 public:
  // Told about damage: `offset` where the dropped bytes begin, `bytes` how many (to
  // the end of the text), `reason` what was wrong.
  class Reporter {
   public:
    virtual ~Reporter() = default;
    virtual void Corruption(uint64_t offset, uint64_t bytes, std::string_view reason) = 0;
  };

  // `reporter` may be null.
  Reader(std::string_view text, Reporter* reporter);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The header line, its line break included; empty when the text has no whole line
  // starting with kMagic (reported, unless the text is empty). Call first.
  std::string_view ReadHeader();
  // The next record into `type` and `body` (a view into the text); false at the end
  // or at damage.
  bool ReadRecord(RecordType* type, std::string_view* body);
  // Where the last record returned (or the header) began.
  uint64_t last_record_offset() const { return last_record_offset_; }
  // The offset after the last good record (or the header): where appending could go
  // on.
  uint64_t end_of_good() const { return at_; }
  // Stops at the record last returned: the caller found its body unusable. It and
  // everything after it are reported as damage with `reason`.
  void Reject(std::string_view reason);

 private:
  void Drop(uint64_t from, std::string_view reason);

  const std::string_view text_;
  Reporter* const reporter_;
  uint64_t at_ = 0;
  uint64_t last_record_offset_ = 0;
  bool done_ = false;
};

}  // namespace plovex::jobs::journal
