#include "jobs/job.h"

namespace plovex::jobs {

namespace {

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
                            {"mediaSize", &job.media_size}}) {
    if (Status s = json::GetString(v, key, field); !s.ok()) return s;
  }
  if (Status s = json::GetInt(v, "copies", &job.copies); !s.ok()) return s;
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
  *out = std::move(record);
  return Status::OK();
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
    // Recovery (queued, processing) or retry (failed, cancelled).
    return from == kStateQueued || from == kStateProcessing || from == kStateFailed ||
           from == kStateCancelled;
  }
  if (to == kStateCancelled) {
    return from == kStateQueued || from == kStateProcessing || from == kStateCancelled;
  }
  return false;
}

}  // namespace plovex::jobs
