#include "jobs/journal_reader.h"

#include "common/crc32.h"

namespace plovex::jobs::journal {

namespace {

bool IsKnownType(char c) {
  return c == static_cast<char>(RecordType::kPut) || c == static_cast<char>(RecordType::kStatus) ||
         c == static_cast<char>(RecordType::kDelete);
}

// "<type> <length> <crc>", exactly as the writer makes it: a decimal length without
// leading zeros or sign, eight lowercase hexadecimal digits. Nothing else is taken,
// so a changed byte never reads as another valid line with the same meaning.
bool ParseRecordLine(std::string_view line, char* type, uint64_t* length, uint32_t* crc) {
  if (line.size() < 12 || line[1] != ' ' || line[line.size() - 9] != ' ') return false;
  *type = line[0];
  const std::string_view digits = line.substr(2, line.size() - 11);
  if (digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
  *length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    *length = *length * 10 + static_cast<uint64_t>(c - '0');
  }
  *crc = 0;
  for (char c : line.substr(line.size() - 8)) {
    uint32_t v = 0;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
    *crc = *crc << 4 | v;
  }
  return true;
}

}  // namespace

Reader::Reader(std::string_view text, Reporter* reporter) : text_(text), reporter_(reporter) {}

void Reader::Drop(uint64_t from, std::string_view reason) {
  done_ = true;
  at_ = from;
  if (reporter_ != nullptr) reporter_->Corruption(from, text_.size() - from, reason);
}

std::string_view Reader::ReadHeader() {
  const size_t nl = text_.find('\n');
  if (nl == std::string_view::npos || !text_.starts_with(kMagic)) {
    if (!text_.empty()) Drop(0, "no journal header");
    done_ = true;
    return {};
  }
  at_ = nl + 1;
  return text_.substr(0, at_);
}

bool Reader::ReadRecord(RecordType* type, std::string_view* body) {
  if (done_ || at_ >= text_.size()) return false;
  const size_t nl = text_.find('\n', at_);
  if (nl == std::string_view::npos || nl - at_ >= kMaxRecordLine) {
    Drop(at_, "torn record line");
    return false;
  }
  char op = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  if (!ParseRecordLine(text_.substr(at_, nl - at_), &op, &length, &crc)) {
    Drop(at_, "bad record line");
    return false;
  }
  const size_t start = nl + 1;
  if (length >= text_.size() - start || text_[start + length] != '\n') {
    Drop(at_, "record cut short");
    return false;
  }
  const std::string_view got = text_.substr(start, length);
  if (Crc32(got) != crc) {
    Drop(at_, "checksum mismatch");
    return false;
  }
  if (!IsKnownType(op)) {
    Drop(at_, "unknown record type");
    return false;
  }
  last_record_offset_ = at_;
  at_ = start + length + 1;
  *type = static_cast<RecordType>(op);
  *body = got;
  return true;
}

void Reader::Reject(std::string_view reason) { Drop(last_record_offset_, reason); }

}  // namespace plovex::jobs::journal
