#include "pull/pull_client.h"

#include <fmt/format.h>

#include "common/ip_address.h"
#include "common/log.h"
#include "common/os_info.h"
#include "common/strings.h"
#include "version.h"

namespace plovex::pull {
namespace {

constexpr char kClaimPath[] = "/Print_agent/claim?secret=";
constexpr char kAckPath[] = "/Print_agent/ack";

bool IsMethodName(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// The claim answer's entries, the first `max_jobs` of them built; a body that does not
// parse, or has a member of the wrong type, gives the parser's text.
Result<ClaimAnswer> ParseClaim(std::string_view body, int64_t max_jobs) {
  ClaimAnswer answer;
  Status entry_error;
  // A job text over its bound, found before the text is copied out of the body.
  Status over_bound;
  auto keep = [&over_bound](int depth, std::string_view key, size_t bytes) {
    if (depth != 2) return true;         // the payload's members
    if (!over_bound.ok()) return false;  // refused already: nothing more is needed
    over_bound = jobs::CheckTextBound(key, bytes);
    return over_bound.ok();
  };
  auto each = [&](json::Value& entry) {
    if (!entry.is_object() && !entry.is_null()) {
      // The list reader's own text for an element of the wrong type.
      json::Value list = json::Value::object();
      list["jobs"] = json::Value::array({std::move(entry)});
      json::Value ignored;
      entry_error = json::GetObjectList(list, "jobs", &ignored);
      return false;
    }
    if (static_cast<int64_t>(answer.jobs.size()) >= max_jobs) {
      ++answer.left;
      return false;
    }
    ClaimedJob claimed;
    json::Value payload;
    Status st = json::GetInt(entry, "id", &claimed.id);
    // A job over its bounds is never built: its huge texts go with the entry (the
    // longest were not even copied out of the body).
    if (auto it = entry.find("payload"); st.ok() && it != entry.end()) {
      claimed.refusal = over_bound.ok() ? jobs::CheckTextBounds(*it) : over_bound;
    }
    over_bound = Status::OK();
    if (st.ok() && claimed.refusal.ok()) st = json::GetObject(entry, "payload", &payload);
    if (st.ok() && claimed.refusal.ok()) st = jobs::FromJson(payload, &claimed.payload);
    if (!st.ok()) {
      entry_error = st;
      return false;
    }
    answer.jobs.push_back(std::move(claimed));
    return true;
  };
  int64_t skipped = 0;
  Result<json::Value> doc = json::ParseStreamingMember(body, "jobs", each, &skipped, keep);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return json::DecodeObject(body).status();
  bool ok = false;
  std::string error;
  json::Value entries;
  if (Status st = json::GetBool(*doc, "ok", &ok); !st.ok()) return st;
  if (Status st = json::GetString(*doc, "error", &error); !st.ok()) return st;
  if (Status st = json::GetObjectList(*doc, "jobs", &entries); !st.ok()) return st;
  if (!entry_error.ok()) return entry_error;
  // The tenant's words are shown in health's "relay": bounded as a job's error is.
  if (!ok) return Status::Error(fmt::format("claim rejected: {}", jobs::BoundError(error)));
  answer.left += skipped;
  return answer;
}

}  // namespace

net::HttpClientOptions PullHttpOptions() {
  net::HttpClientOptions options;
  options.timeout = kRequestTimeout;
  options.max_body = kMaxClaimBody;
  options.url_in_errors = false;
  options.same_origin_redirects = true;
  return options;
}

Status CheckTenantUrl(std::string_view url) {
  // The client's own reading of the URL: the host judged is the host dialled.
  Result<net::UrlParts> parts = net::ParseUrl(url);
  if (parts.ok() && (parts->scheme == "https" ||
                     (parts->scheme == "http" && IsLoopbackHost(ToLowerAscii(parts->host))))) {
    return Status::OK();
  }
  return Status::Error(kTenantUrlMustUseHttps, Code::kInvalidArgument);
}

Status RedactUrlError(const Status& err) {
  const std::string& text = err.message();
  size_t space = text.find(' ');
  // The first word must be letters only and be followed by a space and a quote. "claim HTTP 500"
  // fails at the quote, and "Get: context canceled" fails at the colon in its first word, so both
  // come back unchanged.
  if (space == std::string::npos || !IsMethodName(std::string_view(text).substr(0, space)) ||
      space + 1 >= text.size() || text[space + 1] != '"') {
    return err;
  }
  // The quoted URL ends at the first unescaped quote followed by ": ".
  for (size_t i = space + 2; i < text.size(); ++i) {
    // Skips the escaped character too, so that a \" inside the URL is not taken for its end.
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != '"') continue;
    if (text.compare(i, 3, "\": ") != 0) return err;
    return Status::Error(text.substr(0, space) + ": " + text.substr(i + 3),
                         err.ok() ? Code::kUnknown : err.code());
  }
  return err;
}

PullClient::PullClient(std::string tenant_url, std::string secret, SubmitFn submit, RoomFn room,
                       net::HttpClientOptions http)
    : tenant_url_(std::move(tenant_url)),
      secret_(std::move(secret)),
      submit_(std::move(submit)),
      room_(std::move(room)),
      http_([&] {
        http.max_body = kMaxClaimBody;
        http.url_in_errors = false;
        http.same_origin_redirects = true;  // the secret goes to the tenant's origin only
        return http;
      }()) {}

PullClient::~PullClient() = default;

void PullClient::Identify(net::HttpRequest& request) const {
  request.headers.emplace_back("X-Agent-Secret", secret_);
  request.headers.emplace_back("X-Agent-Version", kVersion);
  request.headers.emplace_back("X-Agent-OS", kOSName);
}

Result<ClaimAnswer> PullClient::Claim(const Context& ctx, int64_t max_jobs) {
  net::HttpRequest request;
  request.method = "GET";
  // The escaping keeps the value one query component: "a b&c" is sent as "a+b%26c", where a bare &
  // would start another parameter.
  request.url = tenant_url_ + kClaimPath + net::QueryEscape(secret_);
  Identify(request);
  Result<net::HttpResponse> answer = http_.Do(ctx, request);
  if (!answer.ok()) return RedactUrlError(answer.status());
  if (answer->status != 200) return Status::Error(fmt::format("claim HTTP {}", answer->status));
  std::string body = std::move(answer->body);
  return ParseClaim(body, max_jobs);
}

Status PullClient::Ack(const Context& ctx, int64_t id, std::string_view status,
                       std::string_view error) {
  json::Value v = json::Value::object();
  v["error"] = std::string(error);
  v["job_id"] = id;
  v["secret"] = secret_;
  v["status"] = std::string(status);
  net::HttpRequest request;
  request.method = "POST";
  request.url = tenant_url_ + kAckPath;
  request.headers.emplace_back("Content-Type", "application/json");
  Identify(request);
  request.body = json::EncodeBody(v);
  // The encoder ends its output with a newline, which is cut off so that the body is the bare
  // object.
  request.body.pop_back();  // no final newline
  Result<net::HttpResponse> answer = http_.Do(ctx, request);
  if (!answer.ok()) return RedactUrlError(answer.status());
  if (answer->status != 200) return Status::Error(fmt::format("ack HTTP {}", answer->status));
  return Status::OK();
}

void PullClient::NoteClaim(const plovex::Status& err) {
  MutexLock lock(&mu_);
  if (!err.ok()) {
    ++status_.consecutive_failures;
    status_.last_error = err.message();
    status_.last_error_at = std::chrono::system_clock::now();
    return;
  }
  // Only the error text and the count are reset. last_error_at stays, so the time of the latest
  // failure can still be read after a recovery.
  status_.last_claim_ok = std::chrono::system_clock::now();
  status_.consecutive_failures = 0;
  status_.last_error.clear();
}

void PullClient::NoteAck(const plovex::Status& err) {
  MutexLock lock(&mu_);
  status_.last_ack_error = err.ok() ? std::string() : err.message();
}

PullStatus PullClient::Status() const {
  MutexLock lock(&mu_);
  PullStatus copy = status_;
  copy.active = true;
  return copy;
}

void PullClient::Cycle(const Context& ctx) {
  Result<ClaimAnswer> claimed = Claim(ctx, room_());
  const int64_t previous = Status().consecutive_failures;
  NoteClaim(claimed.status());
  if (!claimed.ok()) {
    if (previous == 0 || (previous + 1) % kFailureLogEvery == 0) {
      log::Printf(log::kNeverLimited, "halvane pull: claim failed ({} in a row): {}", previous + 1,
                  claimed.status().message());
    }
    return;
  }
  if (previous > 0) log::Printf("halvane pull: claim recovered after {} failure(s)", previous);
  std::vector<ClaimedJob>& entries = claimed->jobs;
  const int64_t total = static_cast<int64_t>(entries.size()) + claimed->left;
  if (total > 0) log::Printf("halvane pull: claimed {} job(s)", total);
  int64_t left = claimed->left;
  for (size_t i = 0; i < entries.size(); ++i) {
    ClaimedJob& entry = entries[i];
    Result<jobs::JobStatus> queued = entry.refusal.ok() ? submit_(std::move(entry.payload))
                                                        : Result<jobs::JobStatus>(entry.refusal);
    if (!queued.ok() && queued.status().Is(Code::kFailedPrecondition)) {
      // This job and the rest of the claim stay with the tenant, to be offered again.
      left += static_cast<int64_t>(entries.size() - i);
      break;
    }
    plovex::Status acked = queued.ok() ? Ack(ctx, entry.id, "done", "")
                                       : Ack(ctx, entry.id, "failed", queued.status().message());
    if (!acked.ok()) {
      log::Printf("halvane pull: ack for job {} failed: {}", entry.id, acked.message());
    }
    NoteAck(acked);
  }
  if (left > 0) {
    // The local queue is full: the tenant offers these again at a later cycle.
    log::Printf("halvane pull: job queue is full; {} claimed job(s) left unacknowledged", left);
  }
}

void PullClient::Run(const Context& ctx, Clock::duration interval, Executor* executor) {
  // interval_ is also the divisor in Tick, so it must never be zero.
  if (interval <= Clock::duration::zero()) interval = kPullInterval;
  {
    MutexLock lock(&loop_mu_);
    running_ = true;
    executor_ = executor;
    interval_ = interval;
    due_ = Clock::now() + interval;
  }
  Schedule(ctx, interval);
  // A cancellation wakes the waiting timer so that the loop ends at once.
  on_cancel_ = ctx.OnCancel([this] {
    MutexLock lock(&loop_mu_);
    // Without an armed timer a cycle is running, and it meets the ended context in Schedule.
    if (timer_armed_) executor_->Expedite(timer_);
  });
}

void PullClient::Schedule(const Context& ctx, Clock::duration delay) {
  MutexLock lock(&loop_mu_);
  // The check and the arming share one hold of loop_mu_, so the cancellation callback cannot slip
  // in between them and find no timer to wake.
  if (ctx.Done()) return FinishLocked();
  timer_armed_ = true;
  // The captured self keeps the client alive until the tick has run, even if the owner has dropped
  // it.
  timer_ = executor_->PostAfter(delay, [self = shared_from_this(), ctx] { self->Tick(ctx); });
}

void PullClient::Tick(const Context& ctx) {
  {
    MutexLock lock(&loop_mu_);
    timer_armed_ = false;
    if (ctx.Done()) return FinishLocked();
  }
  Cycle(ctx);
  Clock::duration delay{};
  {
    MutexLock lock(&loop_mu_);
    const Clock::time_point now = Clock::now();
    // Ticks are counted from due_ and not from the end of the cycle, so the cycle's length does
    // not shift the schedule. With an interval of 10, due_ at 100 and now at 104, the next tick is
    // 110 and the delay 6. At 125, due_ moves by two whole intervals to 120 and the delay stays
    // zero, so one tick follows at once and the one after it aims at 130.
    const Clock::time_point next = due_ + interval_;
    if (next > now) {
      due_ = next;
      delay = next - now;
    } else {
      // Ticks fell due during the cycle: one of them is pending, the rest are dropped.
      due_ += ((now - due_) / interval_) * interval_;
    }
  }
  Schedule(ctx, delay);
}

void PullClient::FinishLocked() {
  // Set and signalled under loop_mu_, so a waiter cannot miss the change between its test and its
  // sleep.
  running_ = false;
  loop_ended_.SignalAll();
}

bool PullClient::running() const {
  MutexLock lock(&loop_mu_);
  return running_;
}

void PullClient::Wait() {
  MutexLock lock(&loop_mu_);
  while (running_) loop_ended_.Wait(&loop_mu_);
}

}  // namespace plovex::pull
