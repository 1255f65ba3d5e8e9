// The job endpoints: POST /v1/jobs, GET /v1/jobs, GET /v1/jobs/{id},
// POST /v1/jobs/{id}/cancel, POST /v1/jobs/{id}/retry, POST /v1/jobs/seen, and the
// test print POST /v1/printers/{id}/test.
//
// Following and controlling jobs (the listing, one job, cancel, retry, seen) is also
// open to the user's own status page without a token (Access::kTokenOrOwnPage): its
// Jobs view works on this computer without pairing. Submission needs a token.
//
// Each app sees and controls only its own jobs, the owner of the computer all of them
// (jobs::JobService decides, from the Caller the route table gives): another app's
// job is answered exactly as one that does not exist, 404 "job not found", and a
// submission of another app's job id gets 409 "job id is in use".
//
// Without a job store, submission, query, cancel and retry answer 503 "job store is
// unavailable"; the listing answers an empty list.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "agent/api/api.h"
#include "agent/net_util.h"
#include "agent/respond.h"
#include "jobs/job_words.h"
#include "jobs/test_page.h"
#include "printer/resolve.h"

namespace plovex::agent::api {
namespace {

constexpr std::string_view kNoJobStore = "job store is unavailable";
constexpr std::string_view kJobNotFound = "job not found";
constexpr auto kTestPrintTimeout = std::chrono::seconds(15);
// The one route that takes large bodies: a job's Base64 payload (16 MiB decoded).
// Every other route takes small records (http::kSmallBodyLimit).
constexpr size_t kJobBodyLimit = 25'165'824;  // 24 MiB
constexpr int64_t kDefaultListLimit = 100;
constexpr int64_t kMaxListLimit = 1000;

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

// The HTTP status of a runner answer.
int StatusCode(jobs::JobService::Outcome outcome) {
  switch (outcome) {
    case jobs::JobService::Outcome::kAccepted:
      return 202;
    case jobs::JobService::Outcome::kKnown:
      return 200;
    case jobs::JobService::Outcome::kInvalid:
      return 400;
    case jobs::JobService::Outcome::kTooLarge:
      return 413;
    case jobs::JobService::Outcome::kNotPersisted:
      return 500;
    case jobs::JobService::Outcome::kNoStore:
    case jobs::JobService::Outcome::kQueueFull:
      return 503;
    case jobs::JobService::Outcome::kNotFound:
      return 404;
    case jobs::JobService::Outcome::kConflict:
      return 409;
  }
  return 500;
}

// Cancel and retry: 200 with the new status, or the refusal.
void WriteControl(http::Response& res, const jobs::JobService::Answer& answer) {
  if (answer.outcome != jobs::JobService::Outcome::kAccepted) {
    return WriteError(res, StatusCode(answer.outcome), answer.message);
  }
  WriteJson(res, 200, jobs::ToJson(answer.status));
}

void CreateJob(jobs::JobService& service, const Caller& caller, http::Request& req,
               http::Response& res) {
  // A body may be 24 MiB: it is read without a document, its payload text moved into
  // the job once, and the body released before the job goes on.
  jobs::Job job;
  const bool decoded = !req.body_too_large && jobs::DecodeJob(req.body, &job).ok();
  std::string().swap(req.body);
  if (!decoded) return WriteError(res, 400, "invalid JSON");
  job.from_outside = !IsLocalSameUserPeer(req);
  jobs::JobService::Answer answer = service.Submit(caller, std::move(job));
  const int code = StatusCode(answer.outcome);
  if (code >= 400) return WriteError(res, code, answer.message);
  WriteJson(res, code, jobs::ToJson(answer.status));
}

void GetJob(jobs::JobService& service, printer::Cached& printers, const Caller& caller,
            http::Request& req, http::Response& res) {
  if (!service.store()) return WriteError(res, 503, kNoJobStore);
  std::optional<jobs::JobRecord> record = service.Get(caller, req.PathValue("id"));
  if (!record) return WriteError(res, 404, kJobNotFound);
  // A job handed to a print queue: its state there, and its words.
  std::optional<std::vector<printer::Info>> listing;
  if (jobs::WaitsInQueue(*record)) listing = printers.Peek();
  WriteJson(res, 200, jobs::StatusJson(*record, listing ? &*listing : nullptr));
}

void ListJobs(jobs::JobService& service, printer::Cached& printers, const Caller& caller,
              http::Request& req, http::Response& res) {
  json::Value list = json::Value::array();
  // The words of jobs waiting in their queues tell the queue's state: the printers are
  // peeked at once, when the first such job is met (a peek copies the list and may
  // start a listing, of no use when no listed job waits).
  bool peeked = false;
  std::optional<std::vector<printer::Info>> listing;
  // "order=newest": the most recent jobs first (the status page's Jobs view);
  // otherwise ascending ids.
  for (const auto& record :
       service.List(caller, req.QueryValue("state"), req.QueryValue("clientId"),
                    ListLimit(req.QueryValue("limit")), req.QueryValue("order") == "newest")) {
    if (!peeked && jobs::WaitsInQueue(record)) {
      listing = printers.Peek();
      peeked = true;
    }
    list.push_back(jobs::EntryJson(record, listing ? &*listing : nullptr));
  }
  json::Value answer = json::Value::object();
  answer["jobs"] = std::move(list);
  WriteJson(res, 200, answer);
}

// POST /v1/jobs/seen {"ids": [job ids]}: the failed jobs among them no longer ask for
// attention (health's "attention"); 200 {"marked": number newly marked}. Ids of jobs
// that are not the caller's count as unknown ones: skipped.
void MarkSeen(jobs::JobService& service, const Caller& caller, http::Request& req,
              http::Response& res) {
  auto body = ReadJsonBody(req);
  std::vector<std::string> ids;
  if (!body.ok() || !json::Has(*body, "ids") || !json::GetStringList(*body, "ids", &ids).ok() ||
      ids.size() > static_cast<size_t>(kMaxListLimit)) {
    return WriteError(res, 400, "invalid JSON");
  }
  if (!service.store()) return WriteError(res, 503, kNoJobStore);
  Result<int64_t> marked = service.MarkSeen(caller, ids);
  if (!marked.ok()) return WriteError(res, 500, marked.status().message());
  json::Value answer = json::Value::object();
  answer["marked"] = *marked;
  WriteJson(res, 200, answer);
}

void TestPrint(printer::Cached& printers, const Context& lifetime, http::Request& req,
               http::Response& res) {
  // One deadline for the listing and the print together.
  const Context ctx = Context::WithTimeout(lifetime, kTestPrintTimeout);
  auto listed = printers.List(ctx);
  if (!listed.ok()) return WriteError(res, 502, listed.status().message());
  auto id = printer::ResolvePrinterName(req.PathValue("id"), *listed);
  if (!id) return WriteError(res, 404, "printer not found");
  bool raw = false;
  for (const auto& p : *listed) {
    if (p.id == *id || p.name == *id) {
      raw = p.is_raw;
      break;
    }
  }
  Status st = raw ? printers.Print(ctx, *id, "escpos", jobs::kEscPosTest, 1, "")
                  : printers.Print(ctx, *id, "pdf", jobs::TestPagePdf(), 1, "A4");
  if (!st.ok()) return WriteError(res, 502, st.message());
  json::Value answer = json::Value::object();
  answer["state"] = "ok";
  answer["printer"] = *id;
  WriteJson(res, 200, answer);
}

}  // namespace

void AddJobRoutes(RouteTable& routes, const Services& services) {
  using http::Exec;
  jobs::JobService* jobs = services.job_service;
  // Job routes save jobs.json (with fsync) or print: worker threads.
  routes.Add({.method = "POST",
              .pattern = "/v1/jobs",
              .access = Access::kToken,
              .body_limit = kJobBodyLimit,
              .caller_fn = [jobs](const Caller& caller, http::Request& req, http::Response& res) {
                CreateJob(*jobs, caller, req, res);
              }});
  routes.Add({.method = "GET",
              .pattern = "/v1/jobs",
              .access = Access::kTokenOrOwnPage,
              .caller_fn = [jobs, printers = services.printers](
                               const Caller& caller, http::Request& req, http::Response& res) {
                ListJobs(*jobs, *printers, caller, req, res);
              }});
  routes.Add({.method = "GET",
              .pattern = "/v1/jobs/{id}",
              .access = Access::kTokenOrOwnPage,
              .caller_fn = [jobs, printers = services.printers](
                               const Caller& caller, http::Request& req, http::Response& res) {
                GetJob(*jobs, *printers, caller, req, res);
              }});
  routes.Add({.method = "POST",
              .pattern = "/v1/jobs/{id}/cancel",
              .access = Access::kTokenOrOwnPage,
              .caller_fn = [jobs](const Caller& caller, http::Request& req, http::Response& res) {
                WriteControl(res, jobs->Cancel(caller, req.PathValue("id")));
              }});
  routes.Add({.method = "POST",
              .pattern = "/v1/jobs/{id}/retry",
              .access = Access::kTokenOrOwnPage,
              .caller_fn = [jobs](const Caller& caller, http::Request& req, http::Response& res) {
                WriteControl(res, jobs->Retry(caller, req.PathValue("id")));
              }});
  routes.Add({.method = "POST",
              .pattern = "/v1/jobs/seen",
              .access = Access::kTokenOrOwnPage,
              .caller_fn = [jobs](const Caller& caller, http::Request& req, http::Response& res) {
                MarkSeen(*jobs, caller, req, res);
              }});
  routes.Add({.method = "POST",
              .pattern = "/v1/printers/{id}/test",
              .access = Access::kTokenOrLoopback,
              .fn = [printers = services.printers, lifetime = services.lifetime](
                        http::Request& req, http::Response& res) {
                TestPrint(*printers, lifetime, req, res);
              }});
}

}  // namespace plovex::agent::api
