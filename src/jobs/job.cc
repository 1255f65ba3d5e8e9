#include "jobs/job.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/utf8.h"

namespace plovex::jobs {

namespace {

// A member of a record's JSON form as it is read: its key and the field it fills.
struct Field {
  std::string_view key;
  std::variant<std::string*, int64_t*, bool*, SystemTime*, std::vector<std::string>*,
               std::optional<int64_t>*>
      to;
};

// The members of each form in the order they are read; the first error in this order
// is the one reported.
constexpr size_t kJobFields = 15;
constexpr size_t kStatusFields = 4;
constexpr size_t kPrinterFields = 7;
constexpr size_t kDeviceFields = 6;

std::array<Field, kJobFields> Fields(Job* job) {
  return {{{"id", &job->id},
           {"clientId", &job->client_id},
           {"destination", &job->destination},
           {"printerId", &job->printer_id},
           {"address", &job->address},
           {"contentType", &job->content_type},
           {"payloadBase64", &job->payload_base64},
           {"mediaSize", &job->media_size},
           {"title", &job->title},
           {"copies", &job->copies},
           {"waitForPrinterSeconds", &job->wait_for_printer_seconds},
           {"fromOutside", &job->from_outside},
           {"owner", &job->owner},
           {"pulled", &job->pulled},
           {"sides", &job->sides}}};
}

std::array<Field, kStatusFields> Fields(JobStatus* status) {
  return {{{"id", &status->id},
           {"state", &status->state},
           {"error", &status->error},
           {"updatedAt", &status->updated_at}}};
}

std::array<Field, kPrinterFields> Fields(PrinterSide* side) {
  return {{{"queue", &side->queue},
           {"state", &side->state},
           {"jobId", &side->job_id},
           {"reasons", &side->reasons},
           {"message", &side->message},
           {"updatedAt", &side->updated_at},
           {"since", &side->since}}};
}

std::array<Field, kDeviceFields> Fields(DeviceSide* device) {
  return {{{"state", &device->state},
           {"reasons", &device->reasons},
           {"message", &device->message},
           {"error", &device->error},
           {"since", &device->since},
           {"nextTryAt", &device->next_try_at}}};
}

// A text of a job with its bound (CheckTextBounds), in the order they are checked.
struct BoundedText {
  std::string_view key;
  std::string Job::*member;
  size_t max_bytes;
};
constexpr BoundedText kBoundedTexts[] = {
    {"id", &Job::id, 128},
    {"clientId", &Job::client_id, kMaxClientIdBytes},
    {"destination", &Job::destination, 64},
    {"printerId", &Job::printer_id, 256},
    {"address", &Job::address, 300},
    {"mediaSize", &Job::media_size, 64},
};

Status OverBound(const BoundedText& bounded) {
  return Status::Error(fmt::format("{} must be at most {} bytes", bounded.key, bounded.max_bytes),
                       Code::kInvalidArgument);
}

// A time member's text: RFC 3339 (any offset).
Status ReadTime(std::string_view key, std::string_view text, SystemTime* out) {
  Result<SystemTime> t = ParseRFC3339(text);
  if (!t.ok()) return t.status().Wrap(key);
  *out = *t;
  return Status::OK();
}

// Fills `field` from a member's value `v`; null is absent (the field is left as is).
Status ReadValue(const json::Value& v, const Field& field) {
  return std::visit(
      [&](auto* to) -> Status {
        using T = std::remove_pointer_t<decltype(to)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json::ReadString(v, field.key, to);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return json::ReadInt(v, field.key, to);
        } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
          if (v.is_null()) return Status::OK();
          int64_t value = 0;
          if (Status s = json::ReadInt(v, field.key, &value); !s.ok()) return s;
          *to = value;
          return Status::OK();
        } else if constexpr (std::is_same_v<T, bool>) {
          return json::ReadBool(v, field.key, to);
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          if (v.is_null()) return Status::OK();
          std::string text;
          if (Status s = json::ReadString(v, field.key, &text); !s.ok()) return s;
          return ReadTime(field.key, text, to);
        } else {
          return json::ReadStringList(v, field.key, to);
        }
      },
      field.to);
}

// Reads the members of `fields` from the object `v` in their order.
template <size_t N>
Status ReadFields(const json::Value& v, const std::array<Field, N>& fields) {
  if (!v.is_object()) return Status::OK();
  for (const Field& field : fields) {
    auto it = v.find(field.key);
    if (it == v.end()) continue;
    if (Status s = ReadValue(*it, field); !s.ok()) return s;
  }
  return Status::OK();
}

constexpr std::string_view kOwnerKey = "owner";

// The job's fields as events arrive: only members of the top-level object are read;
// values nested under other keys are skipped.
class JobReader : public json::Sax {
 public:
  explicit JobReader(Job* job) : job_(job) {}

  bool null() override {
    if (!Top()) return Root();
    Reset();
    return true;
  }
  bool boolean(bool) override { return Wrong("bool"); }
  bool number_integer(number_integer_t v) override { return Int(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return Wrong("number");
    return Int(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    // [-2^63, 2^63): both bounds are exact doubles.
    if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 ||
        v >= 9223372036854775808.0) {
      return Wrong("number");
    }
    return Int(static_cast<int64_t>(v));
  }
  bool string(string_t& v) override {
    if (!Top()) return Root();
    if (std::string* field = StringField()) {
      *field = std::move(v);  // the payload is handed over, not copied
      return true;
    }
    return !IsNumberField() || Wrong("string");
  }
  bool binary(binary_t&) override { return Wrong("value"); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool key(string_t& k) override {
    if (depth_ == 1) current_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception&) override {
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // A value directly inside the top-level object.
  bool Top() const { return depth_ == 1; }
  // A scalar as the whole body.
  bool Root() {
    if (depth_ == 0) return Fail("json: cannot unmarshal value into an object");
    return true;
  }
  std::string* StringField() {
    // Who owns a job is the agent's to say, never the submission's.
    if (current_ == kOwnerKey) return nullptr;
    for (const Field& field : Fields(job_)) {
      if (current_ == field.key) {
        auto* const* text = std::get_if<std::string*>(&field.to);
        return text != nullptr ? *text : nullptr;
      }
    }
    return nullptr;
  }
  // "copies" and "waitForPrinterSeconds".
  bool IsNumberField() const { return current_ == "copies" || current_ == "waitForPrinterSeconds"; }
  // A null member reads as absent: the field keeps its zero value.
  void Reset() {
    if (std::string* field = StringField()) field->clear();
    if (current_ == "copies") job_->copies = 0;
    if (current_ == "waitForPrinterSeconds") job_->wait_for_printer_seconds.reset();
  }
  bool Int(int64_t v) {
    if (!Top()) return Root();
    if (current_ == "copies") {
      job_->copies = v;
      return true;
    }
    if (current_ == "waitForPrinterSeconds") {
      job_->wait_for_printer_seconds = v;
      return true;
    }
    return StringField() == nullptr || Wrong("number");
  }
  bool Open(std::string_view type) {
    if (depth_ == 0 && type != "object") {
      return Fail("json: cannot unmarshal " + std::string(type) + " into an object");
    }
    if (Top() && (StringField() != nullptr || IsNumberField())) return Wrong(type);
    ++depth_;
    return true;
  }
  // A value of the wrong type for a known field (other keys are ignored).
  bool Wrong(std::string_view type) {
    if (!Top()) return Root();
    if (StringField() == nullptr && !IsNumberField()) return true;
    return Fail("json: cannot unmarshal " + std::string(type) + " into field \"" + current_ + "\"");
  }
  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Job* job_;
  int depth_ = 0;
  std::string current_;  // key of the top-level member being read
  std::string error_;
};

Status RequireObject(const json::Value& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return Status::OK();
  return Status::Error(std::string(what) + ": expected a JSON object, got " + v.type_name(),
                       Code::kInvalidArgument);
}

// The member `key` of `v` when present and not null, else nullptr.
const json::Value* Member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

// A record's fields as events arrive, by the rules of FromJson(JobRecord) over the
// document: a member given twice counts as its last value; an error is only noted
// where it arises, and the first one in the order FromJson checks the members is
// reported once the whole text is read (a later value of the same member takes its
// error away, as in the document).
class RecordReader : public json::Sax {
 public:
  explicit RecordReader(JobRecord* record)
      : record_(record),
        job_fields_(Fields(&record->job)),
        status_fields_(Fields(&record->status)),
        printer_fields_(Fields(&printer_)),
        device_fields_(Fields(&device_)),
        record_fields_{{{"attempts", &record->attempts},
                        {"cancelled", &record->cancelled},
                        {"seen", &record->seen},
                        {"spool", &record->spool}}} {}

  // The first error in FromJson's order; without one, the printer side is put in.
  Status Finish() {
    for (const Status& s : errors_) {
      if (!s.ok()) return s;
    }
    if (has_printer_) record_->printer = std::move(printer_);
    if (has_device_) record_->device = std::move(device_);
    return Status::OK();
  }

  bool null() override {
    if (Skipping() || At() == Scope::kRoot) return true;
    if (At() == Scope::kReasons) {
      Reasons()->emplace_back();  // null leaves the element at its zero value
      return true;
    }
    Clear();
    return true;
  }
  bool boolean(bool v) override { return Scalar(json::Value(v)); }
  bool number_integer(number_integer_t v) override { return Scalar(json::Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(json::Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Scalar(json::Value(v)); }
  bool binary(binary_t& v) override { return Scalar(json::Value::binary(std::move(v))); }
  bool string(string_t& v) override {
    if (Skipping()) return true;
    if (At() == Scope::kReasons) {
      Reasons()->push_back(std::move(v));
      return true;
    }
    if (field_ != nullptr) {
      Clear();
      if (auto* const* text = std::get_if<std::string*>(&field_->to)) {
        **text = std::move(v);  // the payload is handed over, not copied
        return true;
      }
      if (auto* const* time = std::get_if<SystemTime*>(&field_->to)) {
        Note(ReadTime(field_->key, v, *time));
        return true;
      }
    }
    return Scalar(json::Value(std::move(v)));
  }
  bool key(string_t& k) override {
    if (Skipping()) return true;
    slot_ = kNone;
    field_ = nullptr;
    switch (At()) {
      case Scope::kRecord:
        if (k == "job") {
          slot_ = kJob;
        } else if (k == "status") {
          slot_ = kStatus;
        } else if (k == "printer") {
          slot_ = kPrinter;
        } else if (k == "device") {
          slot_ = kDevice;
        } else {
          const int slots[] = {kAttempts, kCancelled, kSeen, kSpool};
          Find(k, record_fields_, slots);
        }
        break;
      case Scope::kJob:
        Find(k, job_fields_, kJob + 1);
        break;
      case Scope::kStatus:
        Find(k, status_fields_, kStatus + 1);
        break;
      case Scope::kPrinter:
        Find(k, printer_fields_, kPrinter + 1);
        break;
      case Scope::kDevice:
        Find(k, device_fields_, kDevice + 1);
        break;
      default:
        break;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (Skipping()) return Skip();
    switch (At()) {
      case Scope::kRoot:
        return Enter(Scope::kRecord);
      case Scope::kReasons:
        return Wrong(json::Value::object());
      default:
        break;
    }
    if (slot_ == kNone) return Skip();
    Clear();
    if (slot_ == kJob) return Enter(Scope::kJob);
    if (slot_ == kStatus) return Enter(Scope::kStatus);
    if (slot_ == kPrinter) {
      has_printer_ = true;
      return Enter(Scope::kPrinter);
    }
    if (slot_ == kDevice) {
      has_device_ = true;
      return Enter(Scope::kDevice);
    }
    return Wrong(json::Value::object());
  }
  bool start_array(std::size_t) override {
    if (Skipping()) return Skip();
    if (At() != Scope::kRoot && At() != Scope::kReasons) {
      if (slot_ == kNone) return Skip();
      Clear();
      if (field_ != nullptr && std::holds_alternative<std::vector<std::string>*>(field_->to)) {
        return Enter(Scope::kReasons);
      }
    }
    return Wrong(json::Value::array());
  }
  bool end_object() override { return Leave(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const json::Value::exception&) override {
    return false;
  }

 private:
  // The containers being read; the values of any other are skipped.
  enum class Scope { kRoot, kRecord, kJob, kStatus, kPrinter, kDevice, kReasons };

  // Where each error is noted, in the order FromJson(JobRecord) checks: the record
  // itself, then each member, an object's own members right after it.
  static constexpr int kNone = -1;
  static constexpr int kRecordSlot = 0;
  static constexpr int kJob = 1;
  static constexpr int kStatus = kJob + 1 + kJobFields;
  static constexpr int kAttempts = kStatus + 1 + kStatusFields;
  static constexpr int kCancelled = kAttempts + 1;
  static constexpr int kPrinter = kCancelled + 1;
  static constexpr int kSeen = kPrinter + 1 + kPrinterFields;
  static constexpr int kSpool = kSeen + 1;
  static constexpr int kDevice = kSpool + 1;
  static constexpr int kSlots = kDevice + 1 + kDeviceFields;

  Scope At() const { return depth_ == 0 ? Scope::kRoot : scopes_[depth_ - 1]; }
  // The list being read in a kReasons scope (the printer's or the device's).
  std::vector<std::string>* Reasons() const {
    return std::get<std::vector<std::string>*>(field_->to);
  }
  bool Skipping() const { return skipped_ > 0; }

  template <size_t N, typename Slots>
  void Find(const std::string& key, const std::array<Field, N>& fields, Slots slots) {
    for (size_t i = 0; i < N; ++i) {
      if (key == fields[i].key) {
        if constexpr (std::is_integral_v<Slots>) {
          slot_ = slots + static_cast<int>(i);
        } else {
          slot_ = slots[i];
        }
        field_ = &fields[i];
        return;
      }
    }
  }

  // A new value for the member at slot_: what an earlier one left goes.
  void Clear() {
    if (slot_ == kJob) {
      record_->job = Job();
      std::fill(&errors_[kJob], &errors_[kStatus], Status::OK());
    } else if (slot_ == kStatus) {
      record_->status = JobStatus();
      std::fill(&errors_[kStatus], &errors_[kAttempts], Status::OK());
    } else if (slot_ == kPrinter) {
      printer_ = PrinterSide();
      has_printer_ = false;
      std::fill(&errors_[kPrinter], &errors_[kSeen], Status::OK());
    } else if (slot_ == kDevice) {
      device_ = DeviceSide();
      has_device_ = false;
      std::fill(&errors_[kDevice], errors_.end(), Status::OK());
    } else if (field_ != nullptr) {
      std::visit([](auto* to) { *to = {}; }, field_->to);
      errors_[slot_] = Status::OK();
    }
  }

  // A number, bool or string (not taken as text) where a value is read.
  bool Scalar(const json::Value& v) {
    if (Skipping()) return true;
    if (At() == Scope::kRoot) return Note(RequireObject(v, "record"), kRecordSlot);
    if (At() == Scope::kReasons) {
      std::string ignored;
      return Note(json::ReadString(v, field_->key, &ignored));
    }
    if (slot_ == kNone) return true;
    Clear();
    return Note(field_ != nullptr ? ReadValue(v, *field_) : RequireObject(v, ObjectName()));
  }

  // An object or array where the member at slot_ (or the record) cannot be one.
  bool Wrong(const json::Value& v) {
    Scalar(v);
    return Skip();
  }

  const char* ObjectName() const {
    return slot_ == kJob      ? "job"
           : slot_ == kStatus ? "status"
           : slot_ == kDevice ? "device"
                              : "printer";
  }

  // Notes the error of the member at `slot` (default slot_); a list keeps its first.
  bool Note(Status s, int slot = kNone) {
    if (slot == kNone) slot = slot_;
    if (!s.ok() && errors_[slot].ok()) errors_[slot] = std::move(s);
    return true;
  }

  bool Enter(Scope scope) {
    scopes_[depth_++] = scope;
    return true;
  }
  bool Skip() {
    ++skipped_;
    return true;
  }
  bool Leave() {
    if (Skipping()) {
      --skipped_;
    } else {
      --depth_;
    }
    return true;
  }

  JobRecord* record_;
  PrinterSide printer_;
  bool has_printer_ = false;
  DeviceSide device_;
  bool has_device_ = false;
  const std::array<Field, kJobFields> job_fields_;
  const std::array<Field, kStatusFields> status_fields_;
  const std::array<Field, kPrinterFields> printer_fields_;
  const std::array<Field, kDeviceFields> device_fields_;
  const std::array<Field, 4> record_fields_;
  std::array<Scope, 3> scopes_{};  // record, one of its objects, "reasons"
  int depth_ = 0;
  int skipped_ = 0;  // containers open inside a value being skipped
  int slot_ = kNone;
  const Field* field_ = nullptr;  // the field of the member at slot_, if it has one
  std::array<Status, kSlots> errors_;
};

}  // namespace

json::Value ToJson(const Job& job) {
  json::Value v = json::Value::object();
  v["id"] = job.id;
  v["clientId"] = job.client_id;
  v["destination"] = job.destination;
  v["printerId"] = job.printer_id;
  v["address"] = job.address;
  v["contentType"] = job.content_type;
  v["payloadBase64"] = job.payload_base64;
  v["copies"] = job.copies;
  v["mediaSize"] = job.media_size;
  v["title"] = job.title;
  if (job.wait_for_printer_seconds) v["waitForPrinterSeconds"] = *job.wait_for_printer_seconds;
  if (!job.sides.empty()) v["sides"] = job.sides;
  if (job.from_outside) v["fromOutside"] = true;
  if (!job.owner.empty()) v["owner"] = job.owner;
  if (job.pulled) v["pulled"] = true;
  return v;
}

bool OwnedBy(const Job& job, const Caller& caller) {
  if (caller.computer_owner) return true;
  return !job.owner.empty() && job.owner == caller.client_id;
}

json::Value SummaryJson(const JobRecord& record) {
  json::Value v = ToJson(record.job);
  v.erase("payloadBase64");
  v.erase("title");
  v.erase("fromOutside");
  const json::Value status = ToJson(record.status);
  v["state"] = status["state"];
  if (status.contains("error")) v["error"] = status["error"];
  v["updatedAt"] = status["updatedAt"];
  if (record.printer) v["printer"] = PrinterSideToApiJson(*record.printer);
  if (const DeviceSide* device = DeviceShown(record)) v["device"] = ToJson(*device);
  return v;
}

const DeviceSide* DeviceShown(const JobRecord& record) {
  if (!record.device) return nullptr;
  const bool waits = record.status.state == kStateQueued || record.status.state == kStateProcessing;
  if (record.device->state == kDeviceWaiting && !waits) return nullptr;
  return &*record.device;
}

json::Value ToJson(const DeviceSide& device) {
  json::Value v = json::Value::object();
  v["state"] = device.state;
  v["reasons"] = device.reasons;
  v["message"] = device.message;
  if (!device.error.empty()) v["error"] = device.error;
  v["since"] = FormatRFC3339Nano(device.since);
  if (device.next_try_at != SystemTime()) v["nextTryAt"] = FormatRFC3339Nano(device.next_try_at);
  return v;
}

json::Value ToJson(const JobStatus& status) {
  json::Value v = json::Value::object();
  v["id"] = status.id;
  v["state"] = status.state;
  if (!status.error.empty()) v["error"] = status.error;
  v["updatedAt"] = FormatRFC3339Nano(status.updated_at);
  return v;
}

json::Value ToJson(const JobRecord& record) {
  json::Value v = json::Value::object();
  v["job"] = ToJson(record.job);
  v["status"] = ToJson(record.status);
  v["attempts"] = record.attempts;
  v["cancelled"] = record.cancelled;
  if (record.printer) v["printer"] = ToJson(*record.printer);
  if (record.seen) v["seen"] = true;
  if (!record.spool.empty()) v["spool"] = record.spool;
  if (record.device) v["device"] = ToJson(*record.device);
  return v;
}

json::Value PrinterSideToApiJson(const PrinterSide& side) {
  json::Value v = json::Value::object();
  v["queue"] = side.queue;
  v["jobId"] = side.job_id;
  v["state"] = side.state;
  json::Value reasons = json::Value::array();
  for (const std::string& r : side.reasons) reasons.push_back(r);
  v["reasons"] = std::move(reasons);
  if (!side.message.empty()) v["message"] = side.message;
  v["updatedAt"] = FormatRFC3339Nano(side.updated_at);
  return v;
}

json::Value ToJson(const PrinterSide& side) {
  json::Value v = PrinterSideToApiJson(side);
  v["since"] = FormatRFC3339Nano(side.since);
  return v;
}

json::Value ToJson(const JobStats& stats) {
  json::Value v = json::Value::object();
  v["total"] = stats.total;
  v["queued"] = stats.queued;
  v["processing"] = stats.processing;
  v["completed"] = stats.completed;
  v["failed"] = stats.failed;
  v["cancelled"] = stats.cancelled;
  return v;
}

Status FromJson(const json::Value& v, Job* out) {
  if (Status s = RequireObject(v, "job"); !s.ok()) return s;
  Job job;
  if (Status s = ReadFields(v, Fields(&job)); !s.ok()) return s;
  *out = std::move(job);
  return Status::OK();
}

Status DecodeJob(std::string_view body, Job* out) {
  Job job;
  JobReader reader(&job);
  Status s = json::ParseEvents(body, &reader);
  if (!s.ok()) {
    if (!reader.error().empty()) return Status::Error(reader.error(), Code::kInvalidArgument);
    return s;
  }
  *out = std::move(job);
  return Status::OK();
}

Status DecodeRecord(std::string_view text, JobRecord* out) {
  JobRecord record;
  RecordReader reader(&record);
  if (Status s = json::ParseDocumentEvents(text, &reader); !s.ok()) return s;
  if (Status s = reader.Finish(); !s.ok()) return s;
  *out = std::move(record);
  return Status::OK();
}

Status FromJson(const json::Value& v, JobStatus* out) {
  if (Status s = RequireObject(v, "status"); !s.ok()) return s;
  JobStatus status;
  if (Status s = ReadFields(v, Fields(&status)); !s.ok()) return s;
  *out = std::move(status);
  return Status::OK();
}

Status FromJson(const json::Value& v, JobRecord* out) {
  if (Status s = RequireObject(v, "record"); !s.ok()) return s;
  JobRecord record;
  if (const json::Value* job = Member(v, "job")) {
    if (Status s = FromJson(*job, &record.job); !s.ok()) return s;
  }
  if (const json::Value* status = Member(v, "status")) {
    if (Status s = FromJson(*status, &record.status); !s.ok()) return s;
  }
  if (Status s = json::GetInt(v, "attempts", &record.attempts); !s.ok()) return s;
  if (Status s = json::GetBool(v, "cancelled", &record.cancelled); !s.ok()) return s;
  if (const json::Value* printer = Member(v, "printer")) {
    PrinterSide side;
    if (Status s = FromJson(*printer, &side); !s.ok()) return s;
    record.printer = std::move(side);
  }
  if (Status s = json::GetBool(v, "seen", &record.seen); !s.ok()) return s;
  if (Status s = json::GetString(v, "spool", &record.spool); !s.ok()) return s;
  if (const json::Value* device = Member(v, "device")) {
    DeviceSide side;
    if (Status s = FromJson(*device, &side); !s.ok()) return s;
    record.device = std::move(side);
  }
  *out = std::move(record);
  return Status::OK();
}

Status FromJson(const json::Value& v, PrinterSide* out) {
  if (Status s = RequireObject(v, "printer"); !s.ok()) return s;
  PrinterSide side;
  if (Status s = ReadFields(v, Fields(&side)); !s.ok()) return s;
  *out = std::move(side);
  return Status::OK();
}

Status FromJson(const json::Value& v, DeviceSide* out) {
  if (Status s = RequireObject(v, "device"); !s.ok()) return s;
  DeviceSide device;
  if (Status s = ReadFields(v, Fields(&device)); !s.ok()) return s;
  *out = std::move(device);
  return Status::OK();
}

Status CheckTextBounds(const Job& job) {
  for (const BoundedText& bounded : kBoundedTexts) {
    if ((job.*bounded.member).size() > bounded.max_bytes) return OverBound(bounded);
  }
  return Status::OK();
}

Status CheckTextBound(std::string_view key, size_t bytes) {
  for (const BoundedText& bounded : kBoundedTexts) {
    if (bounded.key == key && bytes > bounded.max_bytes) return OverBound(bounded);
  }
  return Status::OK();
}

Status CheckTextBounds(const json::Value& job) {
  if (!job.is_object()) return Status::OK();
  for (const BoundedText& bounded : kBoundedTexts) {
    auto it = job.find(bounded.key);
    if (it != job.end() && it->is_string() &&
        it->get_ref<const std::string&>().size() > bounded.max_bytes) {
      return OverBound(bounded);
    }
  }
  return Status::OK();
}

std::string BoundError(std::string_view error) {
  return std::string(utf8::Prefix(error, kMaxErrorBytes));
}

std::vector<std::string> BoundReasons(std::vector<std::string> reasons) {
  size_t total = 0;
  std::erase_if(reasons, [&total](const std::string& reason) {
    if (total + reason.size() > kMaxReasonsBytes) return true;
    total += reason.size();
    return false;
  });
  return reasons;
}

bool IsPrinterSideEnded(std::string_view state) {
  return state == kPrinterCanceled || state == kPrinterAborted || state == kPrinterCompleted;
}

bool IsPrinterSideGone(const PrinterSide& side) {
  return side.state == kPrinterAborted &&
         std::find(side.reasons.begin(), side.reasons.end(), kReasonJobGone) != side.reasons.end();
}

bool IsKnownState(std::string_view state) {
  return state == kStateQueued || state == kStateProcessing || state == kStateCompleted ||
         state == kStateFailed || state == kStateCancelled;
}

bool IsFinishedState(std::string_view state) {
  return state == kStateCompleted || state == kStateFailed || state == kStateCancelled;
}

bool IsProcessingTransition(std::string_view from, std::string_view to) {
  if (from == kStateQueued) return to == kStateProcessing;
  if (from == kStateProcessing) {
    return to == kStateProcessing || to == kStateCompleted || to == kStateFailed;
  }
  // What a network printer said once it had the job.
  if (from == kStateCompleted) return to == kStateCompleted;
  return false;
}

bool IsValidTransition(std::string_view from, std::string_view to) {
  if (from.empty()) return to == kStateQueued;  // acceptance
  if (IsProcessingTransition(from, to)) return true;
  if (to == kStateQueued) {
    // Recovery (queued, processing), retry (failed, cancelled; completed when the
    // print queue aborted or cancelled the job).
    return from == kStateQueued || from == kStateProcessing || from == kStateFailed ||
           from == kStateCancelled || from == kStateCompleted;
  }
  if (to == kStateCancelled) {
    // completed -> cancelled: the job is cancelled in its print queue.
    return from == kStateQueued || from == kStateProcessing || from == kStateCancelled ||
           from == kStateCompleted;
  }
  return false;
}

}  // namespace plovex::jobs
