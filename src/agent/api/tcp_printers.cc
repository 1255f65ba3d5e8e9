// GET /v1/tcp-printers/{address}/status: what a label or receipt printer on the network
// last said of itself when the agent asked it (before and after each "zpl" or "escpos"
// job), and when; with "?refresh=1" it is asked now. {address} is written as a job's
// "address" ("10.0.0.7", "10.0.0.7:9100", "[fd00::5]:9100", percent-encoded as a path
// segment).
//
// Access: a token, the agent's own page or a local program. A paired app learns only of
// printers its own jobs have used (anything else is 404 "no job of yours has used this
// printer", and nothing is sent to the network), the owner of the computer of any.

#include "agent/api/api.h"
#include "agent/net_util.h"
#include "agent/respond.h"
#include "printer/tcp_status.h"

namespace plovex::agent::api {
namespace {

using Report = jobs::JobService::PrinterReport;

// {"address", "language", "state", "reasons", "message", "error" (when not reached),
// "learntAt", "fresh"}. "state": "ready", "warning" (it can print), "error" (it cannot),
// "silent" (reached, did not answer), "unreachable" (asked now, not reached).
json::Value ReportJson(const Report& report) {
  using Outcome = printer::TcpStatusReply::Outcome;
  const printer::TcpStatusReply& reply = report.reply;
  const printer::TcpLanguage language = reply.status.language;
  json::Value v = json::Value::object();
  v["address"] = report.address;
  v["language"] = std::string(printer::LanguageName(language));
  std::vector<std::string> reasons;
  std::string state;
  std::string message;
  if (reply.outcome == Outcome::kAnswered) {
    reasons = reply.status.reasons;
    state = reasons.empty() ? "ready" : reply.status.CanPrint() ? "warning" : "error";
    message = printer::StatusMessage(language, report.place, reasons);
  } else if (reply.outcome == Outcome::kSilent) {
    state = "silent";
    message = reply.error.message();
  } else {
    state = "unreachable";
    reasons = {std::string(printer::kReasonUnreachable)};
    message = printer::StatusMessage(language, report.place, reasons);
  }
  v["state"] = state;
  v["reasons"] = reasons;
  v["message"] = message;
  if (reply.outcome == Outcome::kNotReached) v["error"] = reply.error.message();
  v["learntAt"] = FormatRFC3339Nano(report.at);
  v["fresh"] = report.fresh;
  return v;
}

void Status(jobs::JobService& service, const Caller& caller, http::Request& req,
            http::Response& res) {
  using Outcome = Report::Outcome;
  const bool refresh = req.QueryValue("refresh") == "1";
  Report report = service.TcpPrinterStatus(caller, req.PathValue("address"), refresh,
                                           !IsLocalSameUserPeer(req));
  switch (report.outcome) {
    case Outcome::kFound:
      return WriteJson(res, 200, ReportJson(report));
    case Outcome::kInvalid:
      return WriteError(res, 400, report.message);
    case Outcome::kNotUsed:
      return WriteError(res, 404, "no job of yours has used this printer");
    case Outcome::kNotLearnt:
      return WriteError(res, 404, "nothing learnt of this printer yet");
    case Outcome::kNoLanguage:
      return WriteError(res, 404, "no zpl or escpos job has used this printer");
    case Outcome::kNoStore:
      return WriteError(res, 503, "job store is unavailable");
  }
}

}  // namespace

void AddTcpPrinterRoutes(RouteTable& routes, const Services& services) {
  jobs::JobService* jobs = services.job_service;
  // A refresh waits for the printer's answer (at most a second): a worker thread.
  routes.Add({.method = "GET",
              .pattern = "/v1/tcp-printers/{address}/status",
              .access = Access::kTokenOrOwnPage,
              .caller_fn = [jobs](const Caller& caller, http::Request& req, http::Response& res) {
                Status(*jobs, caller, req, res);
              }});
}

}  // namespace plovex::agent::api
