// The job endpoints: POST /v1/jobs, GET /v1/jobs, GET /v1/jobs/{id},
// POST /v1/jobs/{id}/cancel, POST /v1/jobs/{id}/retry, and the test print
// POST /v1/printers/{id}/test.
//
// Without a job store, submission, query, cancel and retry answer 503 "job store is
// unavailable"; the listing answers an empty list.

#include <algorithm>
#include <charconv>
#include <chrono>

#include "agent/net_util.h"
#include "agent/respond.h"
#include "agent/server.h"
#include "jobs/test_page.h"
#include "printer/resolve.h"

namespace plovex::agent {
namespace {

constexpr std::string_view kNoJobStore = "job store is unavailable";
constexpr std::string_view kJobNotFound = "job not found";
constexpr auto kTestPrintTimeout = std::chrono::seconds(15);
constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 1000;

// The job without its payload, with its status (a listing entry).
json::Value JobSummary(const jobs::JobRecord& r) {
  json::Value v = json::Value::object();
  v["id"] = r.job.id;
  v["clientId"] = r.job.client_id;
  v["destination"] = r.job.destination;
  v["printerId"] = r.job.printer_id;
  v["address"] = r.job.address;
  v["contentType"] = r.job.content_type;
  v["copies"] = r.job.copies;
  v["mediaSize"] = r.job.media_size;
  v["state"] = r.status.state;
  if (!r.status.error.empty()) v["error"] = r.status.error;
  v["updatedAt"] = jobs::ToJson(r.status)["updatedAt"];
  if (r.printer) v["printer"] = jobs::PrinterSideToApiJson(*r.printer);
  return v;
}

// "limit": a decimal integer with an optional sign; absent, unparsable or <= 0 gives
// 100, above 1000 gives 1000.
int64_t ListLimit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return kDefaultListLimit;
  }
  return std::min(value, kMaxListLimit);
}

}  // namespace

namespace {

// The HTTP status of a runner answer.
int StatusCode(JobRunner::Outcome outcome) {
  switch (outcome) {
    case JobRunner::Outcome::kAccepted:
      return 202;
    case JobRunner::Outcome::kKnown:
      return 200;
    case JobRunner::Outcome::kInvalid:
      return 400;
    case JobRunner::Outcome::kTooLarge:
      return 413;
    case JobRunner::Outcome::kNotPersisted:
      return 500;
    case JobRunner::Outcome::kNoStore:
    case JobRunner::Outcome::kQueueFull:
      return 503;
    case JobRunner::Outcome::kNotFound:
      return 404;
    case JobRunner::Outcome::kConflict:
      return 409;
  }
  return 500;
}

// Cancel and retry: 200 with the new status, or the refusal.
void WriteControl(http::Response& res, const JobRunner::Answer& answer) {
  if (answer.outcome != JobRunner::Outcome::kAccepted) {
    return writeError(res, StatusCode(answer.outcome), answer.message);
  }
  writeJSON(res, 200, jobs::ToJson(answer.status));
}

}  // namespace

Server::QueueResult Server::queueJob(jobs::Job job) {
  waitForJobs();
  JobRunner::Answer answer = runner_->Submit(std::move(job));
  QueueResult result;
  result.code = StatusCode(answer.outcome);
  result.status = std::move(answer.status);
  result.message = std::move(answer.message);
  result.queue_full = answer.outcome == JobRunner::Outcome::kQueueFull;
  return result;
}

void Server::createJob(http::Request& req, http::Response& res) {
  if (!authorized(req)) return writeError(res, 401, "unauthorized");
  // A body may be 24 MiB: it is read without a document, its payload text moved into
  // the job once, and the body released before the job goes on.
  jobs::Job job;
  const bool decoded = !req.body_too_large && jobs::DecodeJob(req.body, &job).ok();
  std::string().swap(req.body);
  if (!decoded) return writeError(res, 400, "invalid JSON");
  job.from_outside = !IsLocalSameUserPeer(req);
  QueueResult result = queueJob(std::move(job));
  if (result.code >= 400) return writeError(res, result.code, result.message);
  writeJSON(res, result.code, jobs::ToJson(result.status));
}

void Server::getJob(http::Request& req, http::Response& res) {
  if (!authorized(req)) return writeError(res, 401, "unauthorized");
  waitForJobs();
  if (!jobStore_) return writeError(res, 503, kNoJobStore);
  auto status = jobStore_->StatusOf(req.PathValue("id"));
  if (!status) return writeError(res, 404, kJobNotFound);
  json::Value answer = jobs::ToJson(*status);
  // A job handed to a print queue: its state there.
  if (auto side = jobStore_->PrinterOf(req.PathValue("id"))) {
    answer["printer"] = jobs::PrinterSideToApiJson(*side);
  }
  writeJSON(res, 200, answer);
}

void Server::listJobs(http::Request& req, http::Response& res) {
  if (!authorized(req)) return writeError(res, 401, "unauthorized");
  json::Value list = json::Value::array();
  waitForJobs();
  if (jobStore_) {
    for (const auto& record : jobStore_->List(req.QueryValue("state"), req.QueryValue("clientId"),
                                              ListLimit(req.QueryValue("limit")))) {
      list.push_back(JobSummary(record));
    }
  }
  json::Value answer = json::Value::object();
  answer["jobs"] = std::move(list);
  writeJSON(res, 200, answer);
}

void Server::cancelJob(http::Request& req, http::Response& res) {
  if (!authorized(req)) return writeError(res, 401, "unauthorized");
  waitForJobs();
  WriteControl(res, runner_->Cancel(req.PathValue("id")));
}

void Server::retryJob(http::Request& req, http::Response& res) {
  if (!authorized(req)) return writeError(res, 401, "unauthorized");
  waitForJobs();
  WriteControl(res, runner_->Retry(req.PathValue("id")));
}

void Server::testPrint(http::Request& req, http::Response& res) {
  if (!authorized(req) && !IsLocalSameUserPeer(req)) {
    return writeError(res, 401, "unauthorized");
  }
  // One deadline for the listing and the print together.
  const Context ctx = Context::WithTimeout(lifetime_, kTestPrintTimeout);
  auto printers = printers_->List(ctx);
  if (!printers.ok()) return writeError(res, 502, printers.status().message());
  auto id = printer::ResolvePrinterName(req.PathValue("id"), *printers);
  if (!id) return writeError(res, 404, "printer not found");
  bool raw = false;
  for (const auto& p : *printers) {
    if (p.ID == *id || p.Name == *id) {
      raw = p.IsRaw;
      break;
    }
  }
  Status st = raw ? printers_->Print(ctx, *id, "escpos", jobs::kEscPosTest, 1, "")
                  : printers_->Print(ctx, *id, "pdf", jobs::testPagePDF(), 1, "A4");
  if (!st.ok()) return writeError(res, 502, st.message());
  json::Value answer = json::Value::object();
  answer["state"] = "ok";
  answer["printer"] = *id;
  writeJSON(res, 200, answer);
}

}  // namespace plovex::agent
