// The job endpoints and job processing of an in-process Server, with jobs to a TCP
// sink on loopback. Print-queue jobs and the real binary are covered by
// jobs_integration_test.cc.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent/server.h"
#include "common/base64.h"
#include "common/json.h"
#include "jobs/job_store.h"
#include "testing/scoped_env.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::agent {
namespace {

using namespace std::chrono_literals;
using testing::TcpSink;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Open() puts this in the server's config and Do() sends it as the bearer token. DoFrom() leaves
// it out, so such a request is judged by its peer and Origin alone.
constexpr char kToken[] = "test-token";

// Binary mode keeps the bytes as stored, for comparison with what a test wrote. A file that cannot
// be opened reads as an empty string, so the comparison fails rather than the helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class JobsApi : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Also called by tests in mid-run, to restart on the same directory and so on the same jobs
  // file. The old server is destroyed first, so two never share the file. The port changes with
  // every call: an origin built from port_ has to be computed after the last Open().
  void Open() {
    server_.reset();
    Config config;
    port_ = testing::UnusedPort();
    config.address = "127.0.0.1:" + std::to_string(port_);
    config.token = kToken;
    config.config_path = dir_.Sub("config.json");
    config.job_store_path = dir_.Sub("jobs.json");
    server_ = Server::New(config);
    handler_ = server_->Handler();
  }

  // The handler gets a request already taken apart, so the target is split here as a listener
  // would do: "/v1/jobs?limit=7" becomes path "/v1/jobs" and query "limit=7". The defaults
  // describe an authorized client on this computer.
  http::Response Do(const std::string& method, const std::string& target,
                    const std::string& body = "", bool auth = true,
                    const std::string& peer = "127.0.0.1:50000") {
    http::Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    // Without a '?' q is npos, and substr(0, npos) is the whole target.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.headers.Set("Host", "127.0.0.1");
    if (auth) req.headers.Set("Authorization", std::string("Bearer ") + kToken);
    req.body = body;
    req.remote_addr = peer;
    return http::ServeNow(handler_, req);
  }

  // A request without a token, with this "Origin" (empty: none), on the listener's port.
  http::Response DoFrom(const std::string& method, const std::string& target,
                        const std::string& body, const std::string& origin,
                        const std::string& peer = "127.0.0.1:50000") {
    http::Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) req.query = target.substr(target.find('?') + 1);
    req.headers.Set("Host", "127.0.0.1");
    if (!origin.empty()) req.headers.Set("Origin", origin);
    req.body = body;
    req.remote_addr = peer;
    // The Host header names no port, so the listener's port reaches the handler through this
    // field. The tests of the status page's own origin send an Origin with the same port.
    req.local_port = port_;
    return http::ServeNow(handler_, req);
  }

  static json::Value Body(const http::Response& res) { return json::Value::parse(res.body); }

  // Builds a body that passes every submission check unless an argument spoils it. The payload is
  // given as plain bytes and encoded here, so a test can compare it directly with what the sink
  // received. Bodies with malformed Base64 or missing fields have to be written out by hand.
  static std::string JobBody(const std::string& id, const std::string& address,
                             const std::string& payload = "hello printer", int copies = 1,
                             const std::string& destination = "tcp") {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["clientId"] = "client-1";
    v["destination"] = destination;
    v["address"] = address;
    v["contentType"] = "escpos";
    v["payloadBase64"] = EncodeBase64(payload);
    v["copies"] = copies;
    return v.dump();
  }

  // JobBody with one member more (or another value).
  static std::string With(const std::string& body, const std::string& key, json::Value value) {
    json::Value v = json::Value::parse(body);
    v[key] = std::move(value);
    return v.dump();
  }

  // Polls the store until the job reaches `state` (false after `timeout`).
  bool WaitState(const std::string& id, std::string_view state,
                 std::chrono::milliseconds timeout = 10s) {
    // A steady clock keeps the deadline right when the system time is changed. The state is
    // sampled every 5 ms, so one that lasts less can pass unseen; wait for final states or for
    // ones that last.
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      auto r = server_->jobs().store()->Get(id);
      if (r && r->status.state == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits for exactly this count, not for at least this many, so a count that moves on between two
  // polls would be missed. That works because the waits between attempts are a second or more.
  // Like WaitState(), it needs a server that has a store.
  bool WaitAttempts(const std::string& id, int64_t attempts,
                    std::chrono::milliseconds timeout = 10s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      auto r = server_->jobs().store()->Get(id);
      if (r && r->attempts == attempts) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Declared before server_ and so destroyed after it: the directory with the jobs file outlives
  // the server that uses it.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

// Several bodies break more than one rule, and the message shows which check came first. A field
// of the wrong type, such as copies "2" or id 5, counts as invalid JSON. Content types are matched
// with case, so "PDF" is refused. The last three payloads lack padding, end in a blank, or use
// '-', which is not in the standard Base64 alphabet; all of them get the message for a missing
// payload.
TEST_F(JobsApi, SubmissionChecksInOrder) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {"{", 400, "invalid JSON"},
      {"", 400, "invalid JSON"},
      {"[1]", 400, "invalid JSON"},
      {R"({"id":"a","clientId":"c","copies":"2"})", 400, "invalid JSON"},
      {R"({"id":5,"clientId":"c"})", 400, "invalid JSON"},
      {"null", 400, "invalid JSON"},  // not an object
      {R"({"clientId":"c","contentType":"pdf","payloadBase64":"QQ=="})", 400,
       "id and clientId are required"},
      {R"({"id":"a","contentType":"pdf","payloadBase64":"QQ=="})", 400,
       "id and clientId are required"},
      // Copies are checked before the content type, the content type before the payload.
      {R"({"id":"a","clientId":"c","copies":11,"contentType":"nope"})", 400,
       "copies must be between 1 and 10"},
      {R"({"id":"a","clientId":"c","contentType":"PDF","payloadBase64":"QQ=="})", 400,
       "unsupported contentType"},
      {R"({"id":"a","clientId":"c","contentType":"raw","payloadBase64":"QQ=="})", 400,
       "unsupported contentType"},
      {R"({"id":"a","clientId":"c","contentType":"pdf"})", 400, "payloadBase64 is required"},
      {R"({"id":"a","clientId":"c","contentType":"zpl","payloadBase64":""})", 400,
       "payloadBase64 is required"},
      {R"({"id":"a","clientId":"c","contentType":"tspl","payloadBase64":"QQ"})", 400,
       "payloadBase64 is required"},
      {R"({"id":"a","clientId":"c","contentType":"dpl","payloadBase64":"QQ== "})", 400,
       "payloadBase64 is required"},
      {R"({"id":"a","clientId":"c","contentType":"dpl","payloadBase64":"Q-=="})", 400,
       "payloadBase64 is required"},
  };
  for (const auto& c : cases) {
    auto res = Do("POST", "/v1/jobs", c.body);
    EXPECT_EQ(res.status, c.code) << c.body;
    EXPECT_EQ(Body(res)["message"], c.message) << c.body;
  }
  // The body is valid, so only the missing token can cause the refusal.
  auto res = Do("POST", "/v1/jobs", JobBody("x", "127.0.0.1:9"), /*auth=*/false);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Body(res)["message"], "unauthorized");
  // Nothing was stored by any refusal.
  EXPECT_EQ(server_->jobs().store()->Stats().total, 0);
}

// A token holder's job with huge texts was stored, logged and sent to every event
// stream whole. Each text is bounded, checked before the known-id answer, and nothing
// of a refused job is kept.
TEST_F(JobsApi, OversizedTextsAreRefusedBeforeAnythingElse) {
  TcpSink sink;
  ASSERT_EQ(Do("POST", "/v1/jobs", JobBody("known", sink.address())).status, 202);
  auto with = [&sink](std::string id, std::string key, std::string value) {
    json::Value v = json::Value::parse(JobBody(id, sink.address()));
    v[key] = std::move(value);
    return v.dump();
  };
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {with(std::string(1 << 20, 'i'), "clientId", "c"), "id must be at most 128 bytes"},
      // Over a bound with a known id: still refused, not answered with that job.
      {with("known", "clientId", std::string(129, 'c')), "clientId must be at most 128 bytes"},
      {with("a", "printerId", std::string(257, 'p')), "printerId must be at most 256 bytes"},
      {with("a", "address", std::string(301, '1')), "address must be at most 300 bytes"},
      {with("a", "mediaSize", std::string(65, 'm')), "mediaSize must be at most 64 bytes"},
      // Before the other refusals.
      {with(std::string(129, 'i'), "contentType", "nope"), "id must be at most 128 bytes"},
  };
  for (const auto& c : cases) {
    auto res = Do("POST", "/v1/jobs", c.body);
    EXPECT_EQ(res.status, 400) << c.message;
    EXPECT_EQ(Body(res)["message"], c.message);
  }
  EXPECT_EQ(server_->jobs().store()->Stats().total, 1);

  // The title is cut to 255 bytes (never inside a character) as it is accepted.
  const std::string title = std::string(254, 't') + "\xC3\xA9" + std::string(1000, 'u');
  ASSERT_EQ(Do("POST", "/v1/jobs", with("titled", "title", title)).status, 202);
  EXPECT_EQ(server_->jobs().store()->Get("titled")->job.title, std::string(254, 't'));
}

TEST_F(JobsApi, PayloadLimitIsSixteenMiBInclusive) {
  // Straight to the jobs service: the HTTP road is the same call after the JSON
  // decoding.
  auto job = [](const std::string& id, std::string b64) {
    jobs::Job j;
    j.id = id;
    j.client_id = "c";
    // Never prints (nothing listens there); the server's end stops its retries.
    j.destination = "tcp";
    j.address = "127.0.0.1:" + std::to_string(testing::UnusedPort());
    j.content_type = "pdf";
    j.payload_base64 = std::move(b64);
    return j;
  };
  std::string text = EncodeBase64(std::string(16u << 20, 'x'));
  // Line breaks in the Base64 text do not count.
  std::string broken;
  broken.reserve(text.size() * 80 / 76 + 4);
  for (size_t i = 0; i < text.size(); i += 76) broken.append(text, i, 76).append("\r\n");
  auto ok = server_->jobs().Submit(Caller::ComputerOwner(), job("exact", std::move(broken)));
  EXPECT_EQ(ok.outcome, jobs::JobService::Outcome::kAccepted) << ok.message;
  EXPECT_EQ(ok.status.state, "queued");
  auto big = server_->jobs().Submit(Caller::ComputerOwner(),
                                    job("over", EncodeBase64(std::string((16u << 20) + 1, 'x'))));
  EXPECT_EQ(big.outcome, jobs::JobService::Outcome::kTooLarge);
  EXPECT_EQ(big.message, "payload exceeds 16 MiB");
  EXPECT_EQ(Body(Do("GET", "/v1/jobs/exact"))["id"], "exact");
  EXPECT_EQ(Do("GET", "/v1/jobs/over").status, 404);
}

// Three copies mean three connections, each with the whole payload, within a single attempt. The
// test then reuses the id to show that a repeated submission does not print.
TEST_F(JobsApi, PrintsCopiesOverSeparateConnectionsAndIsIdempotent) {
  TcpSink sink;
  std::string payload(100000, 'p');
  auto res = Do("POST", "/v1/jobs", JobBody("job-1", sink.address(), payload, 3));
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(Body(res)["id"], "job-1");
  EXPECT_FALSE(Body(res).contains("error"));
  ASSERT_TRUE(WaitState("job-1", "completed"));
  // The job's state comes from the server's side. The sink is waited for separately, so that it
  // has all three payloads before they are compared.
  ASSERT_TRUE(sink.WaitForConnections(3, 5s));
  EXPECT_EQ(sink.Received(), std::vector<std::string>(3, payload));
  auto record = server_->jobs().store()->Get("job-1");
  EXPECT_EQ(record->attempts, 1);

  // The same id again, even with other content: the stored status, nothing printed.
  auto again = Do("POST", "/v1/jobs", JobBody("job-1", sink.address(), "other", 11));
  // For a new id, 11 copies would be refused with 400. The 200 shows that a known id is answered
  // before copies are checked, and that it differs from the 202 of a new job.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again)["state"], "completed");
  // ... but an empty client id is refused before the id is looked at.
  auto no_client = Do("POST", "/v1/jobs", R"({"id":"job-1"})");
  EXPECT_EQ(no_client.status, 400);

  // Copies 0 or less are stored as 1.
  auto zero = Do("POST", "/v1/jobs", JobBody("job-2", sink.address(), "two", -4));
  ASSERT_EQ(zero.status, 202);
  ASSERT_TRUE(WaitState("job-2", "completed"));
  EXPECT_EQ(server_->jobs().store()->Get("job-2")->job.copies, 1);
  // Nothing signals that a print did not happen, so a stray connection gets some time to show up.
  // The expected 4 are three copies of job-1 and one of job-2.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.Accepted(), 4);
}

// Looking up the id and storing the job have to be one step. If two threads both found the id
// free, there would be two 202 answers and two prints.
TEST_F(JobsApi, SimultaneousSubmissionsOfOneIdStartOneProcessing) {
  TcpSink sink;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // The elements are read only after the joins.
  std::vector<int> codes(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < codes.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run. The
    // threads spin on `go`, so that the submissions overlap instead of following the thread
    // starts.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      codes[i] = Do("POST", "/v1/jobs", JobBody("same", sink.address())).status;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 202), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 7);
  ASSERT_TRUE(WaitState("same", "completed"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.Accepted(), 1);
}

TEST_F(JobsApi, RetriesWithWaitsThenFailsAndCanBeRetried) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  auto start = Clock::now();
  // Without patience for the printer (a printer that is off is otherwise waited for).
  ASSERT_EQ(
      Do("POST", "/v1/jobs", With(JobBody("refused", address, "x", 3), "waitForPrinterSeconds", 0))
          .status,
      202);
  ASSERT_TRUE(WaitState("refused", "failed"));
  // Attempts at once, after 1 s and after 2 more seconds.
  EXPECT_GE(Clock::now() - start, 3s);
  auto status = Body(Do("GET", "/v1/jobs/refused"));
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "dial tcp " + address + ": connect: connection refused");
  EXPECT_EQ(server_->jobs().store()->Get("refused")->attempts, 3);

  // A retry clears the error and gives three new attempts.
  auto retry = Do("POST", "/v1/jobs/refused/retry");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(Body(retry)["state"], "queued");
  EXPECT_FALSE(Body(retry).contains("error"));
  ASSERT_TRUE(WaitState("refused", "processing"));
  EXPECT_TRUE(WaitAttempts("refused", 2));
  // A job that is not failed or cancelled cannot be retried.
  auto again = Do("POST", "/v1/jobs/refused/retry");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again)["message"], "job cannot be retried");
}

// What can never print is refused at once with the words it would have failed with,
// and nothing is kept.
TEST_F(JobsApi, WhatCanNeverPrintIsRefusedAtSubmission) {
  struct Case {
    const char* address;
    const char* destination;
    const char* message;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "TCP", "destination must be system or tcp"},
      {"", "fax", "destination must be system or tcp"},
      {"printer.example", "tcp", "printer host must be loopback or private network"},
      {"8.8.8.8:9100", "tcp", "printer host must be loopback or private network"},
      {"127.0.0.1:70000", "tcp", "invalid printer port"},
      {"fe80::1", "tcp", "invalid printer address: address fe80::1: too many colons in address"},
  };
  for (const Case& c : cases) {
    auto res = Do("POST", "/v1/jobs", JobBody("never", c.address, "x", 1, c.destination));
    EXPECT_EQ(res.status, 400) << c.address;
    EXPECT_EQ(Body(res)["message"], c.message) << c.address;
  }
  EXPECT_EQ(Do("GET", "/v1/jobs/never").status, 404);
}

TEST_F(JobsApi, CancelWhileWaitingStopsTheJobForGood) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  ASSERT_EQ(
      Do("POST", "/v1/jobs", With(JobBody("wait", address), "waitForPrinterSeconds", 0)).status,
      202);
  ASSERT_TRUE(WaitAttempts("wait", 1));
  auto first = Do("POST", "/v1/jobs/wait/cancel");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Body(first)["state"], "cancelled");
  // Cancelling twice answers again with a later time.
  auto second = Do("POST", "/v1/jobs/wait/cancel");
  EXPECT_EQ(second.status, 200);
  EXPECT_GT(Body(second)["updatedAt"].get<std::string>().size(), 0u);
  EXPECT_NE(Body(second)["updatedAt"], Body(first)["updatedAt"]);
  // Past the time of the second attempt: still cancelled with one attempt.
  std::this_thread::sleep_for(1500ms);
  auto record = server_->jobs().store()->Get("wait");
  EXPECT_EQ(record->status.state, "cancelled");
  EXPECT_EQ(record->attempts, 1);
  EXPECT_TRUE(record->cancelled);
}

TEST_F(JobsApi, CancelInterruptsARunningAttempt) {
  // A printer that accepts and never reads: a large payload blocks the write.
  TcpSink sink(TcpSink::Mode::kHold);
  std::string payload(16u << 20, 'z');
  // A label language whose printers are never asked how they are: the connection the
  // sink holds is the job's.
  ASSERT_EQ(
      Do("POST", "/v1/jobs", With(JobBody("stall", sink.address(), payload), "contentType", "tspl"))
          .status,
      202);
  auto end = Clock::now() + 10s;
  while (sink.Accepted() < 1 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sink.Accepted(), 1);
  auto res = Do("POST", "/v1/jobs/stall/cancel");
  EXPECT_EQ(res.status, 200);
  // The write would block for 20 s; the cancellation ends the run well before.
  end = Clock::now() + 8s;
  while (server_->jobs().runs() > 0 && Clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->jobs().runs(), 0);
  // The interrupted attempt's failure is not written over the cancellation, and no
  // further attempt started.
  auto record = server_->jobs().store()->Get("stall");
  EXPECT_EQ(record->status.state, "cancelled");
  EXPECT_EQ(record->attempts, 1);
  EXPECT_EQ(sink.Accepted(), 1);
}

TEST_F(JobsApi, CancelAndRetryAnswers) {
  TcpSink sink;
  ASSERT_EQ(Do("POST", "/v1/jobs", JobBody("done", sink.address())).status, 202);
  ASSERT_TRUE(WaitState("done", "completed"));
  auto cancel = Do("POST", "/v1/jobs/done/cancel");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(Body(cancel)["message"], "job is already finished");
  auto retry = Do("POST", "/v1/jobs/done/retry");
  EXPECT_EQ(retry.status, 409);
  EXPECT_EQ(Body(retry)["message"], "job cannot be retried");
  for (const char* target : {"/v1/jobs/nope/cancel", "/v1/jobs/nope/retry"}) {
    auto r = Do("POST", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(Body(r)["message"], "job not found");
  }
  auto get = Do("GET", "/v1/jobs/nope");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(Body(get)["message"], "job not found");
  // Ids are percent-decoded path segments.
  ASSERT_EQ(Do("POST", "/v1/jobs", JobBody("a b", sink.address())).status, 202);
  EXPECT_EQ(Body(Do("GET", "/v1/jobs/a%20b"))["id"], "a b");
  // Without a token: a LAN device (401), and a page of another origin on this computer,
  // which is not even let through the origin check (403).
  for (const char* peer : {"192.0.2.7:5000", ""}) {
    const std::string origin = *peer ? "" : "http://localhost:3000";
    const std::string from = *peer ? peer : "127.0.0.1:50000";
    const int refused = *peer ? 401 : 403;
    for (const char* target : {"/v1/jobs/done", "/v1/jobs"}) {
      EXPECT_EQ(DoFrom("GET", target, "", origin, from).status, refused) << target << " " << from;
    }
    EXPECT_EQ(DoFrom("POST", "/v1/jobs/done/cancel", "", origin, from).status, refused);
    EXPECT_EQ(DoFrom("POST", "/v1/jobs/done/retry", "", origin, from).status, refused);
    EXPECT_EQ(DoFrom("POST", "/v1/jobs/seen", R"({"ids":[]})", origin, from).status, refused);
  }
}

// Stores `records` as the jobs file before the server opens it.
void WriteJobsFile(const std::string& path, const std::vector<jobs::JobRecord>& records) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // test calls Open() to have a new server read it.
  std::ofstream(path, std::ios::binary) << jobs::EncodeJobsFile(records);
}

// Builds the record as the store would hold it, with the id in both the job and its status.
// attempts and cancelled keep their defaults, so a test that needs others sets them afterwards.
// The default time is taken anew at each call.
jobs::JobRecord MakeRecord(const std::string& id, const std::string& client, std::string_view state,
                           SystemTime at = std::chrono::system_clock::now()) {
  jobs::JobRecord r;
  r.job.id = id;
  r.job.client_id = client;
  r.job.destination = "tcp";
  r.job.address = "127.0.0.1:9";
  r.job.content_type = "escpos";
  r.job.payload_base64 = EncodeBase64("payload of " + id);
  r.job.copies = 1;
  r.status.id = id;
  r.status.state = std::string(state);
  if (state == jobs::kStateFailed) r.status.error = "boom";
  r.status.updated_at = at;
  return r;
}

TEST_F(JobsApi, ListingFiltersAndLimits) {
  std::vector<jobs::JobRecord> records;
  for (int i = 0; i < 1200; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "j%04d", i);
    records.push_back(MakeRecord(id, i % 2 ? "c1" : "c2",
                                 i % 3 == 0 ? jobs::kStateFailed : jobs::kStateCompleted));
  }
  for (const char* id : {"10", "9", "A1"})
    records.push_back(MakeRecord(id, "c3", jobs::kStateCancelled));
  WriteJobsFile(dir_.Sub("jobs.json"), records);
  Open();

  struct Case {
    std::string query;
    size_t count;
  } cases[] = {
      {"", 100},           {"?limit=abc", 100},     {"?limit=0", 100},
      {"?limit=-5", 100},  {"?limit=5000", 1000},   {"?limit=250", 250},
      {"?limit=%2B7", 7},  {"?limit=1.5", 100},     {"?state=Failed", 0},
      {"?clientId=C3", 0}, {"?state=cancelled", 3},
  };
  for (const auto& c : cases) {
    auto res = Do("GET", "/v1/jobs" + c.query);
    ASSERT_EQ(res.status, 200) << c.query;
    auto jobs = Body(res)["jobs"];
    ASSERT_TRUE(jobs.is_array()) << c.query;
    EXPECT_EQ(jobs.size(), c.count) << c.query;
  }

  // Ids ascend by bytes: 10, 9, A1.
  auto c3 = Body(Do("GET", "/v1/jobs?clientId=c3&limit=2"))["jobs"];
  ASSERT_EQ(c3.size(), 2u);
  EXPECT_EQ(c3[0]["id"], "10");
  EXPECT_EQ(c3[1]["id"], "9");

  auto failed = Body(Do("GET", "/v1/jobs?state=failed&clientId=c1&limit=1000"))["jobs"];
  ASSERT_EQ(failed.size(), 200u);  // odd multiples of 3 below 1200
  std::string previous;
  for (const auto& j : failed) {
    EXPECT_EQ(j["state"], "failed");
    EXPECT_EQ(j["clientId"], "c1");
    EXPECT_GT(j["id"].get<std::string>(), previous);
    previous = j["id"].get<std::string>();
  }
  // A summary: the job without its payload, with its status and its words; keys in
  // order.
  std::vector<std::string> keys;
  for (auto it = failed[0].begin(); it != failed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "clientId", "destination", "printerId", "address",
                                            "contentType", "copies", "mediaSize", "state", "error",
                                            "updatedAt", "words"}));
  EXPECT_EQ(failed[0]["words"]["label"], "Failed");
  auto none = Body(Do("GET", "/v1/jobs?clientId=nobody"));
  EXPECT_EQ(none.dump(), R"({"jobs":[]})");
}

// The status page's Jobs view: the newest jobs first (a change in the print queue
// counts), without a token from the page's own origin, and the jobs that ended without
// printing it showed (failed, or cancelled in their print queue) no longer ask for
// attention in health.
TEST_F(JobsApi, OwnPageListsNewestFirstAndMarksFailuresSeen) {
  const SystemTime t0 = std::chrono::system_clock::now() - 1h;
  jobs::JobRecord queued = MakeRecord("e", "c2", jobs::kStateCompleted, t0);
  queued.printer = jobs::PrinterSide{"Office", 5, "processing", {}, t0 + 5s, t0, ""};
  jobs::JobRecord in_cups = MakeRecord("f", "c1", jobs::kStateCompleted, t0);
  in_cups.job.destination = "system";
  in_cups.job.printer_id = "Office";
  in_cups.printer = jobs::PrinterSide{"Office", 7, "canceled", {}, t0, t0, ""};
  WriteJobsFile(dir_.Sub("jobs.json"),
                {MakeRecord("a", "c1", jobs::kStateFailed, t0 + 3s),
                 MakeRecord("b", "c1", jobs::kStateCompleted, t0 + 1s),
                 MakeRecord("c", "c2", jobs::kStateFailed, t0 + 2s),
                 MakeRecord("d", "c2", jobs::kStateCancelled, t0 + 4s), queued, in_cups});
  Open();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  auto list = DoFrom("GET", "/v1/jobs?order=newest&limit=4", "", "");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> ids;
  const json::Value listed = Body(list);
  for (const auto& j : listed["jobs"]) ids.push_back(j["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "d", "a", "c"}));
  EXPECT_EQ(DoFrom("GET", "/v1/jobs/a", "", own).status, 200);

  auto attention = [&] {
    return Body(DoFrom("GET", "/v1/health", "", ""))["attention"]["failedJobs"].get<int64_t>();
  };
  // Each job with its words, the same in the listing and alone.
  const json::Value f = Body(DoFrom("GET", "/v1/jobs/f", "", own));
  EXPECT_EQ(f["words"], json::Value::parse(R"({"label":"Cancelled","text":"Cancelled in the print )"
                                           R"(queue","outcome":"not-printed","attention":true})"));
  EXPECT_EQ(f["printer"]["state"], "canceled");
  EXPECT_EQ(listed["jobs"][1]["words"]["text"], "Cancelled");
  EXPECT_EQ(Body(DoFrom("GET", "/v1/jobs/b", "", own))["words"]["text"], "Sent to the printer");

  EXPECT_EQ(attention(), 3);
  EXPECT_EQ(DoFrom("POST", "/v1/jobs/seen", R"({"ids":"a"})", own).status, 400);
  EXPECT_EQ(DoFrom("POST", "/v1/jobs/seen", "{}", own).status, 400);
  auto seen = DoFrom("POST", "/v1/jobs/seen", R"({"ids":["a","b","x","e","f"]})", own);
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(Body(seen)["marked"], 2);
  EXPECT_EQ(attention(), 1);
  EXPECT_EQ(Body(DoFrom("GET", "/v1/health", "", ""))["queue"]["failed"], 2);
  // Durable: the mark is in the job file.
  Open();
  EXPECT_EQ(attention(), 1);
}

// One record for each way a stored job can be met at start-up: taken up again, failed, purged or
// left alone. A finished job of 169 hours is removed and one of 167 hours kept. Age does not
// matter for a job still queued, so the one of 400 hours is printed.
TEST_F(JobsApi, StartUpRecoveryAndPurge) {
  TcpSink sink;
  auto now = std::chrono::system_clock::now();
  auto queued = MakeRecord("queued", "c", jobs::kStateQueued);
  queued.job.address = sink.address();
  auto interrupted = MakeRecord("interrupted", "c", jobs::kStateProcessing);
  interrupted.job.address = sink.address();
  interrupted.attempts = 2;  // gets only the third attempt
  // Stopped during its third attempt, so none is left. It is failed with a message of its own
  // instead of being sent again.
  auto last = MakeRecord("last", "c", jobs::kStateProcessing);
  last.attempts = 3;
  auto damaged = MakeRecord("damaged", "c", jobs::kStateQueued);
  damaged.job.payload_base64 = "not base64!";
  auto old_done = MakeRecord("old", "c", jobs::kStateCompleted, now - 169h);
  auto old_queued = MakeRecord("old-queued", "c", jobs::kStateQueued, now - 400h);
  old_queued.job.address = sink.address();
  auto recent_failed = MakeRecord("recent", "c", jobs::kStateFailed, now - 167h);
  auto cancelled = MakeRecord("cancelled", "c", jobs::kStateCancelled);
  cancelled.cancelled = true;
  WriteJobsFile(dir_.Sub("jobs.json"), {queued, interrupted, last, damaged, old_done, old_queued,
                                        recent_failed, cancelled});
  Open();
  // ListenAndServe() blocks until the shutdown, so it gets a thread of its own. The destructor of
  // this future waits for that thread, so the server has to be stopped before the test ends.
  auto serving = std::async(std::launch::async, [&] { return server_->ListenAndServe(); });
  for (const char* id : {"queued", "interrupted", "old-queued"}) {
    EXPECT_TRUE(WaitState(id, "completed")) << id;
  }
  // Purged with the recovery, after the listener was bound.
  EXPECT_FALSE(server_->jobs().store()->Get("old"));
  EXPECT_TRUE(server_->jobs().store()->Get("recent"));
  EXPECT_EQ(server_->jobs().store()->Get("interrupted")->attempts, 3);
  ASSERT_TRUE(WaitState("last", "failed"));
  EXPECT_EQ(server_->jobs().store()->Get("last")->status.error,
            "interrupted during the last attempt");
  ASSERT_TRUE(WaitState("damaged", "failed"));
  EXPECT_EQ(server_->jobs().store()->Get("damaged")->status.error, "stored payload is missing");
  EXPECT_EQ(server_->jobs().store()->Get("cancelled")->status.state, "cancelled");
  // One connection each for queued, interrupted and old-queued; the other jobs are not sent.
  EXPECT_TRUE(sink.WaitForConnections(3, 5s));

  while (serving.wait_for(20ms) != std::future_status::ready) server_->Shutdown().IgnoreError();
  // After a shutdown, this code is the normal end of ListenAndServe(), not a failure.
  EXPECT_TRUE(serving.get().Is(Code::kServerClosed));
}

// A large jobs file is read while the listener already answers: health comes at once
// (without the queue until the store is open), job requests wait for the store, and
// the jobs left queued are taken up once both have happened.
TEST_F(JobsApi, ALargeJobsFileOpensWhileHealthAnswers) {
  TcpSink sink;
  std::vector<jobs::JobRecord> records;
  // Enough records that reading the file takes longer than the first health request needs to
  // arrive.
  for (int i = 0; i < 20000; ++i) {
    records.push_back(MakeRecord("done-" + std::to_string(i), "c", jobs::kStateCompleted));
  }
  auto queued = MakeRecord("queued", "c", jobs::kStateQueued);
  queued.job.address = sink.address();
  records.push_back(queued);
  records.push_back(
      MakeRecord("old", "c", jobs::kStateFailed, std::chrono::system_clock::now() - 200h));
  WriteJobsFile(dir_.Sub("jobs.json"), records);
  Open();
  auto serving = std::async(std::launch::async, [&] { return server_->ListenAndServe(); });

  // This has to be the first request after Open(): a job request would wait for the store, and
  // health would then include the queue.
  auto health = Do("GET", "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_FALSE(Body(health).contains("queue")) << "health waited for the job store";

  auto job = Do("GET", "/v1/jobs/done-19999");
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(Body(job)["state"], "completed");
  EXPECT_TRUE(WaitState("queued", "completed"));
  EXPECT_EQ(Do("GET", "/v1/jobs/old").status, 404);  // purged with the recovery
  // The 20000 completed jobs and the one that was queued; the purged one no longer counts.
  EXPECT_EQ(Body(Do("GET", "/health"))["queue"]["total"], 20001);
  EXPECT_TRUE(sink.WaitForConnections(1, 5s));

  while (serving.wait_for(20ms) != std::future_status::ready) server_->Shutdown().IgnoreError();
  EXPECT_TRUE(serving.get().Is(Code::kServerClosed));
}

TEST_F(JobsApi, DamagedJobsFileIsLeftAloneForTheFallBackFile) {
  TempDir tmp;
  std::string damaged = "{ this is not json";
  std::ofstream(dir_.Sub("jobs.json")) << damaged;
  // The environment changes only while no server runs: its printer listings start
  // child processes, which read the environment.
  server_.reset();
  testing::ScopedEnv env("TMPDIR", tmp.path());
  Open();
  ASSERT_NE(server_->jobs().store(), nullptr);
  const std::string fallback = tmp.path() + "/plovex-print-agent-" + std::to_string(geteuid()) +
                               "/plovex-print-agent-jobs-fallback.json";
  EXPECT_EQ(server_->jobs().store()->path(), fallback);
  const std::string nowhere = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  ASSERT_EQ(Do("POST", "/v1/jobs", JobBody("fb", nowhere, "x")).status, 202);
  EXPECT_NE(ReadFile(fallback).find("\"fb\""), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.Sub("jobs.json")), damaged);
  server_.reset();
}

TEST_F(JobsApi, WithoutAJobStore) {
  TempDir tmp;
  std::ofstream(dir_.Sub("jobs.json")) << "[";
  // TMPDIR names a file, so the fall-back file cannot be opened either.
  std::ofstream(tmp.Sub("file")) << "x";
  server_.reset();  // see DamagedJobsFileIsLeftAloneForTheFallBackFile
  testing::ScopedEnv env("TMPDIR", tmp.Sub("file"));
  Open();
  // With no store there is nothing to poll, so this test looks at answers only; WaitState() would
  // dereference null.
  ASSERT_EQ(server_->jobs().store(), nullptr);
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"POST", "/v1/jobs", JobBody("j", "127.0.0.1:9")},
      {"GET", "/v1/jobs/j", ""},
      {"POST", "/v1/jobs/j/cancel", ""},
      {"POST", "/v1/jobs/j/retry", ""},
  };
  for (const auto& c : cases) {
    auto res = Do(c.method, c.target, c.body);
    EXPECT_EQ(res.status, 503) << c.target;
    EXPECT_EQ(Body(res)["message"], "job store is unavailable") << c.target;
  }
  // Unlike the requests above, the listing is answered with 200 and an empty array when there is
  // no store.
  auto list = Do("GET", "/v1/jobs");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"jobs\":[]}\n");
  // The submission checks that need no store still answer first.
  EXPECT_EQ(Do("POST", "/v1/jobs", "{}").status, 400);
  // As in the test before, the server has to end before `env` restores the environment.
  server_.reset();
}

}  // namespace
}  // namespace plovex::agent
