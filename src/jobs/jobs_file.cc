#include "jobs/jobs_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "common/base64.h"
#include "common/crc32.h"
#include "common/file_util.h"
#include "common/json.h"

namespace plovex::jobs {

namespace {

// `text` with `spaces` blanks added after every line break, so that a value encoded
// at the top level reads as if encoded `spaces / 2` levels deeper. Encoded strings
// never hold a raw line break, so only the encoder's own breaks are touched.
std::string Indent(std::string_view text, size_t spaces) {
  std::string out;
  out.reserve(text.size() + spaces * 16);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, nl + 1 - start));
    out.append(spaces, ' ');
    start = nl + 1;
  }
}

// The job's text as EncodeFile writes it (with an empty payload), indented `spaces`
// deeper, in two parts around the payload's (empty) text.
std::pair<std::string, std::string> EncodeJob(Job job, size_t spaces) {
  job.payload_base64.clear();
  std::string text = Indent(json::EncodeFile(ToJson(job)), spaces);
  // A member starts a line; encoded strings hold no raw line break, so this finds the
  // member and nothing inside a value.
  const std::string member = "\n" + std::string(spaces + 2, ' ') + "\"payloadBase64\": \"\"";
  const size_t at = text.find(member);
  const size_t cut = at + member.size() - 1;
  return {text.substr(0, cut), text.substr(cut)};
}

}  // namespace

uint64_t RecordText::size() const {
  return key.size() + kRecordHead.size() + job_head.size() + job_tail.size() + tail.size();
}

std::string EncodeRecordTail(const JobRecord& record, std::string_view spool) {
  json::Value v = json::Value::object();
  v["job"] = nullptr;
  v["status"] = ToJson(record.status);
  v["attempts"] = record.attempts;
  v["cancelled"] = record.cancelled;
  if (record.printer) v["printer"] = ToJson(*record.printer);
  if (record.seen) v["seen"] = true;
  if (!spool.empty()) v["spool"] = std::string(spool);
  if (record.device) v["device"] = ToJson(*record.device);
  std::string text = Indent(json::EncodeFile(v), 2);
  // text is kRecordHead + "null" + the rest.
  return text.substr(kRecordHead.size() + 4);
}

std::shared_ptr<const RecordText> EncodeRecordText(const std::string& id, const JobRecord& record,
                                                   std::string_view spool) {
  auto text = std::make_shared<RecordText>();
  text->key = "  " + json::EncodeFile(json::Value(id)) + ": ";
  std::tie(text->job_head, text->job_tail) = EncodeJob(record.job, 4);
  text->tail = EncodeRecordTail(record, spool);
  return text;
}

std::array<std::string_view, 6> RecordPieces(const RecordText& text, std::string_view payload,
                                             std::string_view tail) {
  return {text.key, kRecordHead, text.job_head, payload, text.job_tail, tail};
}

std::string EncodeJobsFile(const std::vector<JobRecord>& records) {
  std::map<std::string, const JobRecord*> sorted;
  for (const JobRecord& r : records) sorted[r.job.id] = &r;
  if (sorted.empty()) return "{}";
  std::string out = "{";
  for (const auto& [id, r] : sorted) {
    out += out.size() == 1 ? "\n" : ",\n";
    out += "  " + json::EncodeFile(json::Value(id)) + ": ";
    out += Indent(json::EncodeFile(ToJson(*r)), 2);
  }
  out += "\n}";
  return out;
}

namespace {

// Document files are read and encoded this many bytes at a time (a multiple of 3, so
// that the parts' Base64 joined is the whole file's).
constexpr size_t kDocumentChunk = 3 * 256 * 1024;

// Writes the Base64 of the file at `path` through `write`, a part at a time, and
// returns the write's error. A file that cannot be read sets `*read_error`, and
// `*begun` tells whether any of it was written before.
Status WriteDocumentFile(const std::string& path,
                         const std::function<Status(std::string_view)>& write, Status* read_error,
                         bool* begun) {
  *begun = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *read_error = ErrnoStatus("open", path, errno);
    return Status::OK();
  }
  std::string chunk(kDocumentChunk, '\0');
  Status s;
  while (s.ok()) {
    size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n = ::read(fd, chunk.data() + got, chunk.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *read_error = ErrnoStatus("read", path, errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (!read_error->ok() || got == 0) break;
    *begun = true;
    s = write(EncodeBase64(std::string_view(chunk.data(), got)));
    if (got < chunk.size()) break;
  }
  ::close(fd);
  return s;
}

}  // namespace

Result<WrittenFile> WriteJobsFile(const std::string& path, const std::vector<FileRecord>& records) {
  // Document files that failed part of the way through an attempt, and why.
  std::map<size_t, Status> cut_short;
  WrittenFile out;
  while (true) {
    std::optional<size_t> failed;
    Status s = WriteFileAtomic(path, [&](const PartWriter& put) -> Status {
      out = WrittenFile();
      auto write = [&](std::string_view part) {
        out.crc = Crc32(part, out.crc);
        out.size += part.size();
        return put(part);
      };
      if (records.empty()) return write("{}");
      if (Status w = write("{"); !w.ok()) return w;
      std::string encoded;
      for (size_t i = 0; i < records.size(); i++) {
        const FileRecord& r = records[i];
        if (Status w = write(i == 0 ? "\n" : ",\n"); !w.ok()) return w;
        if (r.document) encoded = EncodeBase64(*r.document);
        bool inside = !r.document_file.empty();
        if (auto it = cut_short.find(i); inside && it != cut_short.end()) {
          out.left_out.emplace_back(i, it->second);
          inside = false;
        }
        const std::array<std::string_view, 6> pieces = RecordPieces(
            *r.text, r.document ? std::string_view(encoded) : std::string_view(), r.inside_tail);
        for (size_t p = 0; p < pieces.size(); p++) {
          Status w;
          if (p == 3 && inside) {
            Status read_error;
            bool begun = false;
            w = WriteDocumentFile(r.document_file, write, &read_error, &begun);
            if (w.ok() && !read_error.ok() && !begun) {
              // Nothing of it written: the record goes as its text says.
              out.left_out.emplace_back(i, read_error);
              inside = false;
            } else if (w.ok() && !read_error.ok()) {
              // Part of it written: this file is written again without it.
              cut_short.emplace(i, read_error);
              failed = i;
              return read_error;
            }
          } else {
            w = write(p == 5 && !inside ? std::string_view(r.text->tail) : pieces[p]);
          }
          if (!w.ok()) return w;
        }
      }
      return write("\n}");
    });
    if (s.ok()) return out;
    if (!failed) return s;
  }
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string starting at text[at] (a quote): the index after its
// closing quote, or npos.
size_t StringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); i++) {
    if (text[i] == '\\') {
      i++;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON value starting at text[at] (found by its brackets and strings
// alone; the value's own parse checks the rest), or npos.
size_t ValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return StringEnd(text, at);
  if (text[at] != '{' && text[at] != '[') {
    size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && !IsBlank(text[i])) i++;
    return i;
  }
  int depth = 0;
  for (size_t i = at; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') {
      i = StringEnd(text, i);
      if (i == std::string_view::npos) return i;
      i--;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

Status Malformed(size_t at) {
  return Status::Error("jobs file: malformed JSON at byte " + std::to_string(at),
                       Code::kInvalidArgument);
}

}  // namespace

Status ScanMembers(std::string_view data, const MemberFn& member) {
  size_t i = 0;
  auto skip = [&] {
    while (i < data.size() && IsBlank(data[i])) i++;
  };
  skip();
  if (i == data.size()) return Status::OK();
  if (data[i] != '{') {
    // Not an object: the parser's own error, or null (an empty store).
    Result<json::Value> parsed = json::Parse(data);
    if (!parsed.ok()) return parsed.status();
    if (parsed->is_null()) return Status::OK();
    return Status::Error(std::string("jobs file: expected a JSON object, got ") +
                         parsed->type_name());
  }
  i++;
  skip();
  if (i < data.size() && data[i] == '}') {
    i++;
  } else {
    while (true) {
      if (i >= data.size() || data[i] != '"') return Malformed(i);
      const size_t key_start = i;
      const size_t key_end = StringEnd(data, i);
      if (key_end == std::string_view::npos) return Malformed(i);
      Result<json::Value> key = json::Parse(data.substr(i, key_end - i));
      if (!key.ok()) return key.status();
      i = key_end;
      skip();
      if (i >= data.size() || data[i] != ':') return Malformed(i);
      i++;
      skip();
      const size_t value_end = ValueEnd(data, i);
      if (value_end == std::string_view::npos) return Malformed(i);
      // The member's size in a file: its indent, key, value and separator.
      const uint64_t bytes = value_end - key_start + 4;
      if (Status s = member(key->get<std::string>(), data.substr(i, value_end - i), bytes);
          !s.ok()) {
        return s;
      }
      i = value_end;
      skip();
      if (i < data.size() && data[i] == ',') {
        i++;
        skip();
        continue;
      }
      if (i < data.size() && data[i] == '}') {
        i++;
        break;
      }
      return Malformed(i);
    }
  }
  skip();
  if (i != data.size()) return Malformed(i);
  return Status::OK();
}

Status ReadRecordText(std::string_view value, const std::string& id, JobRecord* record) {
  if (Status s = DecodeRecord(value, record); !s.ok()) {
    return s.Wrap("job " + json::EncodeFile(json::Value(id)));
  }
  // A record whose job or status names another id, or none (no "job" member), would
  // be processed under an id the store does not know: its run could never record its
  // outcome, and it would print at every start.
  record->job.id = id;
  record->status.id = id;
  return Status::OK();
}

Status ReadJobsText(std::string_view text, const RecordFn& record) {
  return ScanMembers(text,
                     [&record](const std::string& id, std::string_view value, uint64_t bytes) {
                       JobRecord r;
                       if (Status s = ReadRecordText(value, id, &r); !s.ok()) return s;
                       record(id, std::move(r), bytes);
                       return Status::OK();
                     });
}

}  // namespace plovex::jobs
