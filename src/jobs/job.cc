#include "jobs/job.h"

#include <cmath>

namespace plovex::jobs {

namespace {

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
    return current_ != "copies" || Wrong("string");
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
    for (auto [key, field] : {std::pair{"id", &job_->id},
                              {"clientId", &job_->client_id},
                              {"destination", &job_->destination},
                              {"printerId", &job_->printer_id},
                              {"address", &job_->address},
                              {"contentType", &job_->content_type},
                              {"payloadBase64", &job_->payload_base64},
                              {"mediaSize", &job_->media_size},
                              {"title", &job_->title}}) {
      if (current_ == key) return field;
    }
    return nullptr;
  }
  // A null member reads as absent: the field keeps its zero value.
  void Reset() {
    if (std::string* field = StringField()) field->clear();
    if (current_ == "copies") job_->copies = 0;
  }
  bool Int(int64_t v) {
    if (!Top()) return Root();
    if (current_ == "copies") {
      job_->copies = v;
      return true;
    }
    return StringField() == nullptr || Wrong("number");
  }
  bool Open(std::string_view type) {
    if (depth_ == 0 && type != "object") {
      return Fail("json: cannot unmarshal " + std::string(type) + " into an object");
    }
    if (Top() && (StringField() != nullptr || current_ == "copies")) return Wrong(type);
    ++depth_;
    return true;
  }
  // A value of the wrong type for a known field (other keys are ignored).
  bool Wrong(std::string_view type) {
    if (!Top()) return Root();
    if (StringField() == nullptr && current_ != "copies") return true;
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
  if (job.from_outside) v["fromOutside"] = true;
  return v;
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
  for (auto [key, field] : {std::pair{"id", &job.id},
                            {"clientId", &job.client_id},
                            {"destination", &job.destination},
                            {"printerId", &job.printer_id},
                            {"address", &job.address},
                            {"contentType", &job.content_type},
                            {"payloadBase64", &job.payload_base64},
                            {"mediaSize", &job.media_size},
                            {"title", &job.title}}) {
    if (Status s = json::GetString(v, key, field); !s.ok()) return s;
  }
  if (Status s = json::GetInt(v, "copies", &job.copies); !s.ok()) return s;
  if (Status s = json::GetBool(v, "fromOutside", &job.from_outside); !s.ok()) return s;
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

Status FromJson(const json::Value& v, JobStatus* out) {
  if (Status s = RequireObject(v, "status"); !s.ok()) return s;
  JobStatus status;
  for (auto [key, field] :
       {std::pair{"id", &status.id}, {"state", &status.state}, {"error", &status.error}}) {
    if (Status s = json::GetString(v, key, field); !s.ok()) return s;
  }
  if (json::Has(v, "updatedAt")) {
    std::string text;
    if (Status s = json::GetString(v, "updatedAt", &text); !s.ok()) return s;
    Result<SystemTime> t = ParseRFC3339(text);
    if (!t.ok()) return t.status().Wrap("updatedAt");
    status.updated_at = *t;
  }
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
  *out = std::move(record);
  return Status::OK();
}

Status FromJson(const json::Value& v, PrinterSide* out) {
  if (Status s = RequireObject(v, "printer"); !s.ok()) return s;
  PrinterSide side;
  for (auto [key, field] : {std::pair{"queue", &side.queue}, {"state", &side.state}}) {
    if (Status s = json::GetString(v, key, field); !s.ok()) return s;
  }
  if (Status s = json::GetInt(v, "jobId", &side.job_id); !s.ok()) return s;
  if (Status s = json::GetStringList(v, "reasons", &side.reasons); !s.ok()) return s;
  for (auto [key, field] : {std::pair{"updatedAt", &side.updated_at}, {"since", &side.since}}) {
    if (!json::Has(v, key)) continue;
    std::string text;
    if (Status s = json::GetString(v, key, &text); !s.ok()) return s;
    Result<SystemTime> t = ParseRFC3339(text);
    if (!t.ok()) return t.status().Wrap(key);
    *field = *t;
  }
  *out = std::move(side);
  return Status::OK();
}

bool IsPrinterSideEnded(std::string_view state) {
  return state == kPrinterCanceled || state == kPrinterAborted || state == kPrinterCompleted;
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
