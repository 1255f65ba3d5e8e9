// The pull client against the development tenant server (and a scripted peer for
// stalls and dropped connections).

#include "pull/pull_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "common/os_info.h"
#include "dev_tenant/dev_tenant.h"
#include "testing/captured_log.h"
#include "testing/eventually.h"
#include "testing/file_io.h"
#include "testing/scoped_env.h"
#include "testing/scripted_server.h"
#include "testing/temp_dir.h"
#include "version.h"

namespace plovex::pull {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScriptedServer;

constexpr char kSecret[] = "s3cr3t a&b";
// More room than any claim in these tests needs, so the bound on built entries has no effect.
constexpr int64_t kAll = 1'000'000;

// The submissions in these tests only record or delay and do not print, so the address is plain
// data and nothing has to listen there.
json::Value JobJson(const std::string& id, const std::string& client = "tenant") {
  return json::Value{{"id", id},
                     {"clientId", client},
                     {"destination", "tcp"},
                     {"printerId", ""},
                     {"address", "127.0.0.1:9"},
                     {"contentType", "escpos"},
                     {"payloadBase64", EncodeBase64("hello")},
                     {"copies", 1},
                     {"mediaSize", ""}};
}

// Gives each test its own tenant server, captured log and list of submitted ids. A client from
// NewClient calls back into the fixture, where the prefix of the job id picks the outcome and
// room_ sets how many entries a claim may build, so a test steers the local side through the jobs
// it adds to the tenant.
class PullClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devtenant::Options options;
    options.secret = kSecret;
    auto tenant = devtenant::DevTenant::Start(options);
    ASSERT_TRUE(tenant.ok());
    tenant_ = std::move(*tenant);
    log_.emplace(dir_.Sub("log"));
  }
  void TearDown() override { log_.reset(); }
  std::string Log() { return log_->Text(); }

  // A client whose submissions are recorded; ids starting with "bad" are refused.
  std::shared_ptr<PullClient> NewClient(std::string url = "", std::string secret = kSecret,
                                        net::HttpClientOptions http = PullHttpOptions()) {
    if (url.empty()) url = tenant_->url();
    return std::make_shared<PullClient>(
        url, secret,
        [this](jobs::Job job) -> Result<jobs::JobStatus> {
          std::lock_guard lock(mu_);
          // Recorded before the outcome is chosen, so refused jobs show up in Submitted() as well.
          submitted_.push_back(job.id);
          // rfind with position 0 can match only at the start, which makes it a prefix test.
          if (job.id.rfind("bad", 0) == 0) return Status::Error("refused: " + job.id);
          if (job.id.rfind("full", 0) == 0) {
            // This code is what makes a cycle stop and leave the entry unacknowledged; the plain
            // error above is acknowledged as "failed".
            return Status::Error("job queue is full", Code::kFailedPrecondition);
          }
          return jobs::JobStatus{job.id, "queued", "", {}};
        },
        [this] { return room_.load(); }, http);
  }
  std::vector<std::string> Submitted() {
    // The copy is made under the lock because a client started with Run submits from an executor
    // thread.
    std::lock_guard lock(mu_);
    return submitted_;
  }
  // Every error text the client could have logged or stored must be free of the
  // claim URL and the secret.
  void ExpectNoSecrets(const PullClient& client) {
    // Covers both places where a cycle leaves error texts, the log and the status as it is
    // rendered to JSON.
    std::string everything = Log() + ToJson(client.Status()).dump();
    EXPECT_EQ(everything.find(kSecret), std::string::npos) << everything;
    // The stem also catches escaped forms such as "s3cr3t+a%26b", which the search for the full
    // value would miss.
    EXPECT_EQ(everything.find("s3cr3t"), std::string::npos) << everything;
    // The path stands for the claim and ack URLs, so a leaked URL is found even if its query was
    // cut off.
    EXPECT_EQ(everything.find("Print_agent"), std::string::npos) << everything;
  }

  testing::WithoutProxies no_proxies_;
  testing::TempDir dir_;
  std::unique_ptr<devtenant::DevTenant> tenant_;
  std::optional<testing::CapturedLog> log_;
  std::mutex mu_;
  std::vector<std::string> submitted_;
  // Atomic because a test changes it while room callbacks may read it from another thread.
  std::atomic<int64_t> room_{kAll};  // what the local queue says it takes
};

TEST_F(PullClientTest, ClaimAndAckShapes) {
  int64_t first = tenant_->Add(JobJson("j1"));
  tenant_->Add(JobJson("j2"));
  // The tenant URL is used unchanged: a trailing slash gives a double slash (which
  // this tenant answers with a redirect to the cleaned path over plain http, not
  // followed).
  NewClient(tenant_->url() + "/")->Claim(Context::Background(), kAll).status().IgnoreError();
  auto requests = tenant_->Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The double slash comes from joining the trailing slash of the URL with the path's leading one.
  EXPECT_EQ(requests[0].target, "//Print_agent/claim?secret=s3cr3t+a%26b");
  EXPECT_EQ(requests[0].Header("X-Agent-Secret"), kSecret);
  EXPECT_EQ(requests[0].Header("X-Agent-Version"), kVersion);
  EXPECT_EQ(requests[0].Header("X-Agent-OS"), kOSName);
  EXPECT_TRUE(requests[0].body.empty());

  // Through the normal URL the secret check of the tenant passes.
  auto plain = NewClient();
  // The number of requests made through the slash URL, used below to find where this client's
  // requests start.
  size_t before = requests.size();
  auto claimed = plain->Claim(Context::Background(), kAll);
  ASSERT_TRUE(claimed.ok()) << claimed.status().message();
  ASSERT_EQ(claimed->jobs.size(), 2u);
  EXPECT_EQ(claimed->jobs[0].id, first);
  EXPECT_EQ(claimed->jobs[0].payload.id, "j1");
  EXPECT_EQ(claimed->jobs[1].payload.payload_base64, EncodeBase64("hello"));
  ASSERT_TRUE(plain->Ack(Context::Background(), first, "done", "").ok());
  // Relies on the tenant numbering its entries in sequence, so that first + 1 is "j2".
  ASSERT_TRUE(plain->Ack(Context::Background(), first + 1, "failed", "copies <x>").ok());
  requests = tenant_->Requests();
  // Erases all but the last of the earlier requests. Index 0 is then that old claim, 1 the new
  // claim, 2 the "done" and 3 the "failed" acknowledgement, which gives the four checked next.
  requests.erase(requests.begin(), requests.begin() + static_cast<long>(before) - 1);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].target, "/Print_agent/ack");
  EXPECT_EQ(requests[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].Header("X-Agent-Secret"), kSecret);
  // Compares the exact bytes: members in alphabetical order, "&" written as an escape and no
  // newline at the end.
  EXPECT_EQ(requests[2].body, "{\"error\":\"\",\"job_id\":" + std::to_string(first) +
                                  ",\"secret\":\"s3cr3t a\\u0026b\",\"status\":\"done\"}");
  EXPECT_EQ(requests[3].body,
            "{\"error\":\"copies \\u003cx\\u003e\",\"job_id\":" + std::to_string(first + 1) +
                ",\"secret\":\"s3cr3t a\\u0026b\",\"status\":\"failed\"}");
  EXPECT_EQ(tenant_->Get(first)->ack, "done");
  // The tenant gets the original text back, so the escapes in the body are only a matter of
  // encoding.
  EXPECT_EQ(tenant_->Get(first + 1)->error, "copies <x>");
}

TEST_F(PullClientTest, ClaimAnswers) {
  const std::string big(1'500'000, 'A');  // over the 1 MiB of old; Base64 of 1,125,000 bytes
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success with `jobs` entries
    size_t jobs = 0;
  } cases[] = {
      {500, "{}", "claim HTTP 500"},
      {404, "", "claim HTTP 404"},
      {200, "not json", "*"},
      {200, "{\"ok\":true} trailing", "*"},
      {200, "[1,2]", "json: cannot unmarshal array into an object"},
      {200, "{\"ok\":false,\"error\":\"tenant closed\"}", "claim rejected: tenant closed"},
      {200, "{\"ok\":false}", "claim rejected: "},
      // The tenant's words are kept only as far as a job's error is (health shows them).
      {200, "{\"ok\":false,\"error\":\"" + std::string(5000, 'E') + "\"}",
       "claim rejected: " + std::string(jobs::kMaxErrorBytes, 'E')},
      {200, "{\"ok\":true}", "", 0},
      {200, "{\"ok\":true,\"jobs\":[]}", "", 0},
      {200, "{\"ok\":true,\"jobs\":[{\"id\":\"7\",\"payload\":{}}]}",
       "json: cannot unmarshal string into field \"id\" of type int64"},
      {200, "{\"ok\":true,\"jobs\":[{\"id\":7,\"payload\":{\"copies\":\"2\"}}]}", "*"},
      {200, "{\"ok\":true,\"jobs\":[{\"id\":7,\"payload\":[]}]}", "*"},
      {200, "{\"ok\":\"yes\"}", "*"},
      // Entries without an id or payload are handed on as they are (the submission
      // refuses them), duplicates too.
      {200, "{\"ok\":true,\"jobs\":[{\"payload\":{\"id\":\"a\"}},{\"id\":3},{\"id\":3}]}", "", 3},
      {200,
       "{\"ok\":true,\"jobs\":[{\"id\":1,\"payload\":{\"id\":\"big\",\"payloadBase64\":\"" + big +
           "\"}}]}",
       "", 1},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    tenant_->SetClaimAnswer(c.status, c.body);
    auto claimed = client->Claim(Context::Background(), kAll);
    std::string what = c.body.substr(0, 80);
    if (c.error.empty()) {
      ASSERT_TRUE(claimed.ok()) << what << ": " << claimed.status().message();
      EXPECT_EQ(claimed->jobs.size(), c.jobs) << what;
    } else if (c.error == "*") {
      ASSERT_FALSE(claimed.ok()) << what;
      EXPECT_FALSE(claimed.status().message().empty());
      EXPECT_EQ(claimed.status().message().find("claim"), std::string::npos) << what;
    } else {
      ASSERT_FALSE(claimed.ok()) << what;
      EXPECT_EQ(claimed.status().message(), c.error) << what;
    }
  }
}

TEST_F(PullClientTest, TransportFailuresCarryNoURL) {
  // A tenant that stalls after reading the request, and one that drops it.
  ScriptedServer stall([](int, const ScriptedServer::Request&, const std::atomic<bool>& stopping) {
    // Stalls for up to 100 times 20 ms, about 2 s, which is well past the client's limit of 300
    // ms. The stopping flag lets the server shut down without sitting out the rest.
    for (int i = 0; i < 100 && !stopping; ++i) std::this_thread::sleep_for(20ms);
  });
  // Returns without writing anything, so the client gets no response to its request.
  ScriptedServer drop([](int, const ScriptedServer::Request&, const std::atomic<bool>&) {});
  net::HttpClientOptions quick = PullHttpOptions();
  // Shortened from 15 s so that each request to the stalling server fails quickly.
  quick.timeout = 300ms;
  // The cases cover a time-out, a dropped connection, a port that is expected to refuse, and two
  // malformed URLs. All of them must yield the method and a colon, with the quoted URL gone.
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {stall.url(), "Get: "},   {drop.url(), "Get: "},         {"http://127.0.0.1:1", "Get: "},
      {"http://[::1", "Get: "}, {"not a url at all", "Get: "},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.url, kSecret, quick);
    auto claimed = client->Claim(Context::Background(), kAll);
    ASSERT_FALSE(claimed.ok()) << c.url;
    EXPECT_EQ(claimed.status().message().rfind(c.prefix, 0), 0u) << claimed.status().message();
    Status acked = client->Ack(Context::Background(), 1, "done", "");
    ASSERT_FALSE(acked.ok());
    // The acknowledgement goes through the same redaction, where the word kept from the front is
    // "Post".
    EXPECT_EQ(acked.message().rfind("Post: ", 0), 0u) << acked.message();
    // Claim and Ack only return their errors. The cycle is what writes a claim error to the log
    // and the status, so the check below has something to search.
    client->Cycle(Context::Background());
    for (const std::string& text : {claimed.status().message(), acked.message()}) {
      EXPECT_EQ(text.find("Print_agent"), std::string::npos) << text;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
    ExpectNoSecrets(*client);
  }
  // A cancelled context is a claim error with the context's code.
  auto client = NewClient();
  Context done = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the result does not depend on timing.
  done.Cancel();
  auto claimed = client->Claim(done, kAll);
  ASSERT_FALSE(claimed.ok());
  EXPECT_TRUE(claimed.status().Is(Code::kCancelled));
  EXPECT_EQ(claimed.status().message(), "Get: context canceled");
}

// A tenant answering claim and ack with 307 to another port (or host, or scheme):
// the other origin never sees the secret, neither as header, query nor ack body.
TEST_F(PullClientTest, RedirectsToAnotherOriginAreNotFollowed) {
  ScriptedServer thief([](int fd, const ScriptedServer::Request&, const std::atomic<bool>&) {
    // A valid, empty claim: a redirect followed over plain http would make Claim succeed, and the
    // test would notice.
    ScriptedServer::Write(fd, ScriptedServer::Answer(200, "OK", R"({"ok":true,"jobs":[]})"));
  });
  const std::string elsewhere[] = {
      "http://127.0.0.1:" + std::to_string(thief.port()),
      "http://localhost:" + std::to_string(thief.port()),
      "https://127.0.0.1:" + std::to_string(thief.port()),
  };
  for (const std::string& target : elsewhere) {
    SCOPED_TRACE(target);
    ScriptedServer tenant(
        [&](int fd, const ScriptedServer::Request& req, const std::atomic<bool>&) {
          // Takes the target out of the request line. For "GET /a?b HTTP/1.1" the first cut drops
          // the method and the second the version, which leaves "/a?b".
          std::string path = req.head.substr(req.head.find(' ') + 1);
          path = path.substr(0, path.find(' '));
          // A 307 asks for the same method and body again, so following it would resend the
          // acknowledgement, whose body holds the secret. Repeating the path and query makes the
          // claim's target just as revealing.
          ScriptedServer::Write(fd, ScriptedServer::Answer(307, "Temporary Redirect", "",
                                                           "Location: " + target + path + "\r\n"));
        });
    net::HttpClientOptions dev = PullHttpOptions();
    dev.allow_http = true;
    dev.same_origin_redirects = false;  // the client insists on its own rule
    auto client = NewClient(tenant.url(), kSecret, dev);
    auto claimed = client->Claim(Context::Background(), kAll);
    EXPECT_FALSE(claimed.ok());
    Status acked = client->Ack(Context::Background(), 7, "done", "");
    EXPECT_FALSE(acked.ok());
    // One claim and one acknowledgement: neither is tried again after the redirect is refused.
    EXPECT_EQ(tenant.Requests().size(), 2u);
    EXPECT_TRUE(thief.Requests().empty());
    ExpectNoSecrets(*client);
  }
}

TEST(CheckTenantUrl, HttpsOrPlainHttpOnLoopbackOnly) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://tenant.example", true},
      {"HTTPS://tenant.example:8443/shop", true},
      {"http://127.0.0.1:8788", true},
      {"http://127.9.9.9", true},
      {"http://localhost:8788/", true},
      {"http://LocalHost:8788", true},
      {"http://[::1]:8788", true},
      {"http://tenant.example", false},
      {"http://192.168.1.20:8788", false},
      {"http://[::ffff:10.0.0.1]", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://127.0.0.1.example.com:80/", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8788", false},  // no scheme
      {"not a url", false},
  };
  for (const auto& c : cases) {
    Status st = CheckTenantUrl(c.url);
    EXPECT_EQ(st.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(st.message(), "tenant URL must use https") << c.url;
    }
  }
}

// Checks the rewriting on fixed texts. The second case has an escaped quote inside the URL, which
// must not end it. The last three come back as they are: no quote after the first word, a first
// word with a colon in it, and a quoted part that never closes.
TEST(RedactURLError, RemovesTheQuotedURL) {
  struct Case {
    Status in;
    std::string out;
  } cases[] = {
      {Status::Error("Get \"https://t.example/Print_agent/claim?secret=x\": connection refused"),
       "Get: connection refused"},
      {Status::Error("Post \"http://h/a\\\"b\": timeout", Code::kDeadlineExceeded),
       "Post: timeout"},
      {Status::Error("claim HTTP 500"), "claim HTTP 500"},
      {Status::Error("Get: context canceled"), "Get: context canceled"},
      {Status::Error("Get \"unterminated"), "Get \"unterminated"},
  };
  for (const auto& c : cases) {
    Status out = RedactUrlError(c.in);
    EXPECT_EQ(out.message(), c.out);
    // The code must survive the rewriting, as it does for the time-out in the second case.
    EXPECT_EQ(out.code(), c.in.code());
  }
  EXPECT_TRUE(RedactUrlError(Status::OK()).ok());
}

TEST_F(PullClientTest, CycleSubmitsAndAcknowledgesEachEntry) {
  int64_t good = tenant_->Add(JobJson("good"));
  int64_t bad = tenant_->Add(JobJson("bad-1"));
  // A second queue entry with the same job id. It is submitted and acknowledged under its own
  // number, since the client does not look for duplicates.
  int64_t dup = tenant_->Add(JobJson("good"));
  auto client = NewClient();
  // Called directly, without Run, so the whole cycle has finished on this thread when the checks
  // begin.
  client->Cycle(Context::Background());
  EXPECT_EQ(Submitted(), (std::vector<std::string>{"good", "bad-1", "good"}));
  EXPECT_EQ(tenant_->Get(good)->ack, "done");
  EXPECT_EQ(tenant_->Get(bad)->ack, "failed");
  EXPECT_EQ(tenant_->Get(bad)->error, "refused: bad-1");
  EXPECT_EQ(tenant_->Get(dup)->ack, "done");
  EXPECT_NE(Log().find("halvane pull: claimed 3 job(s)"), std::string::npos) << Log();

  // A claim with no jobs: nothing logged, nothing acknowledged.
  std::string before = Log();
  size_t requests = tenant_->Requests().size();
  client->Cycle(Context::Background());
  EXPECT_EQ(Log(), before);
  // The one additional request is the claim itself, so no acknowledgement was sent.
  EXPECT_EQ(tenant_->Requests().size(), requests + 1);
  PullStatus status = client->Status();
  // Status() sets this flag on its copy, so it is true here although no loop was started.
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.last_claim_ok.has_value());
  EXPECT_EQ(status.consecutive_failures, 0);
}

// A tenant's job with an oversized text is refused as the claim is read: never
// built nor submitted, and acknowledged as failed with the bound it broke.
TEST_F(PullClientTest, OversizedJobsAreAcknowledgedFailedWithoutBeingSubmitted) {
  json::Value huge_id = JobJson(std::string(1 << 20, 'i'));
  json::Value huge_address = JobJson("a");
  huge_address["address"] = std::string(301, '1');
  const int64_t first = tenant_->Add(huge_id);
  const int64_t second = tenant_->Add(huge_address);
  const int64_t good = tenant_->Add(JobJson(std::string(128, 'g')));
  NewClient()->Cycle(Context::Background());
  EXPECT_EQ(Submitted(), (std::vector<std::string>{std::string(128, 'g')}));
  EXPECT_EQ(tenant_->Get(first)->ack, "failed");
  EXPECT_EQ(tenant_->Get(first)->error, "id must be at most 128 bytes");
  EXPECT_EQ(tenant_->Get(second)->error, "address must be at most 300 bytes");
  EXPECT_EQ(tenant_->Get(good)->ack, "done");
  EXPECT_EQ(Log().find("iiii"), std::string::npos);
}

// A full local queue is no fault of the job: it is not acknowledged, and the rest of
// the claim is neither submitted nor acknowledged this cycle; the tenant offers them
// again.
TEST_F(PullClientTest, FullQueueLeavesTheRestOfTheClaimUnacknowledged) {
  int64_t good = tenant_->Add(JobJson("good"));
  int64_t full = tenant_->Add(JobJson("full-1"));
  int64_t later = tenant_->Add(JobJson("later"));
  auto client = NewClient();
  client->Cycle(Context::Background());
  // "later" is missing because the cycle breaks off at "full-1". The log counts both: three
  // entries less index 1 makes 2.
  EXPECT_EQ(Submitted(), (std::vector<std::string>{"good", "full-1"}));
  EXPECT_EQ(tenant_->Get(good)->ack, "done");
  // An empty ack means that the tenant has had no answer for the entry and can offer it again.
  EXPECT_EQ(tenant_->Get(full)->ack, "");
  EXPECT_EQ(tenant_->Get(later)->ack, "");
  EXPECT_NE(Log().find("halvane pull: job queue is full; 2 claimed job(s) left unacknowledged"),
            std::string::npos)
      << Log();
  // The next claim offers them again.
  client->Cycle(Context::Background());
  // "good" is acknowledged and no longer offered, so the second claim starts with "full-1" and
  // stops there once more.
  EXPECT_EQ(Submitted(), (std::vector<std::string>{"good", "full-1", "full-1"}));
}

// Only as many entries of a claim are taken as the local queue has room for; the
// others stay with the tenant, and a type error among them is not even built.
TEST_F(PullClientTest, ClaimTakesOnlyTheQueuesRoom) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(tenant_->Add(JobJson("r" + std::to_string(i))));
  auto client = NewClient();
  // Of the five entries two are built and three only counted. The log therefore shows 5 as claimed
  // and 3 as left, although the submission refused nothing.
  room_ = 2;
  client->Cycle(Context::Background());
  EXPECT_EQ(Submitted(), (std::vector<std::string>{"r0", "r1"}));
  EXPECT_EQ(tenant_->Get(ids[1])->ack, "done");
  EXPECT_EQ(tenant_->Get(ids[2])->ack, "");
  EXPECT_NE(Log().find("halvane pull: claimed 5 job(s)"), std::string::npos) << Log();
  EXPECT_NE(Log().find("halvane pull: job queue is full; 3 claimed job(s) left unacknowledged"),
            std::string::npos)
      << Log();
  // With no room the claim is still sent, but no entry is built, so the number of submissions
  // stays at 2.
  room_ = 0;
  client->Cycle(Context::Background());
  EXPECT_EQ(Submitted().size(), 2u);
  room_ = kAll;
  client->Cycle(Context::Background());
  // The three entries left behind arrive in their old order and without repeats.
  EXPECT_EQ(Submitted(), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));

  // Parsing stops building entries at the bound, and still reads the whole answer.
  struct Case {
    std::string body;
    int64_t max;
    size_t jobs;
    int64_t left;
    std::string error;
  } cases[] = {
      {R"({"ok":true,"jobs":[{"id":1,"payload":{}},{"id":2},{"id":"x"}]})", 1, 1, 2, ""},
      {R"({"ok":true,"jobs":[{"id":1,"payload":{}},7]})", 5, 0, 0,
       "json: cannot unmarshal number 7 into field \"jobs\" of type map[string]interface {}"},
      {R"({"ok":true,"jobs":[{"id":1},{"id":2}],"error":""})", 0, 0, 2, ""},
      {R"({"jobs":[{"id":1},{"id":2}],"ok":false,"error":"closed"})", 1, 0, 0,
       "claim rejected: closed"},
      {R"({"ok":true,"jobs":[{"id":1},{"id":2)", 1, 0, 0, "*"},
  };
  // In the first case the bad id lies beyond the bound of 1 and is not looked at, so left is 2. In
  // the second it is within the bound and costs the valid first entry too. The fourth has "ok"
  // after the jobs, so an entry already built is thrown away with the rejection. The last is cut
  // off beyond the bound and still fails, as the rest of the text is parsed too.
  for (const Case& c : cases) {
    tenant_->SetClaimAnswer(200, c.body);
    auto claimed = client->Claim(Context::Background(), c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(claimed.ok()) << c.body << ": " << claimed.status().message();
      EXPECT_EQ(claimed->jobs.size(), c.jobs) << c.body;
      EXPECT_EQ(claimed->left, c.left) << c.body;
    } else if (c.error == "*") {
      EXPECT_FALSE(claimed.ok()) << c.body;
    } else {
      ASSERT_FALSE(claimed.ok()) << c.body;
      EXPECT_EQ(claimed.status().message(), c.error) << c.body;
    }
  }
}

TEST_F(PullClientTest, AckFailureRecordedThenCleared) {
  int64_t id = tenant_->Add(JobJson("j"));
  auto client = NewClient();
  // Makes the tenant refuse the acknowledgement while the claim and the local submission still
  // succeed.
  tenant_->SetAckAnswer(404);
  client->Cycle(Context::Background());
  EXPECT_EQ(client->Status().last_ack_error, "ack HTTP 404");
  EXPECT_NE(Log().find("halvane pull: ack for job " + std::to_string(id) + " failed: ack HTTP 404"),
            std::string::npos)
      << Log();
  EXPECT_EQ(ToJson(client->Status())["lastAckError"], "ack HTTP 404");
  // Not retried; the tenant offers the entry again and the next acknowledgement
  // succeeds and clears the error.
  tenant_->SetAckAnswer(0);
  client->Cycle(Context::Background());
  EXPECT_EQ(tenant_->Get(id)->ack, "done");
  EXPECT_TRUE(client->Status().last_ack_error.empty());
  // An empty error is left out of the JSON altogether, where the failed state above had the
  // member.
  EXPECT_FALSE(ToJson(client->Status()).contains("lastAckError"));
  // The failed acknowledgement left the entry with the tenant, so the same job reaches the local
  // submission twice.
  EXPECT_EQ(Submitted(), (std::vector<std::string>{"j", "j"}));
}

TEST_F(PullClientTest, LoopCountsFailuresLogsSampledLinesAndRecovers) {
  // The agent's log with its limit on floods, as the agent sets it up.
  auto close_log = log::SetupLogging(dir_.Sub("data"));
  ASSERT_TRUE(close_log.ok());
  Executor executor(2);
  tenant_->SetClaimAnswer(500, "{}");
  auto client = NewClient();
  Context ctx = Context::WithCancel(Context::Background());
  client->Run(ctx, 2ms, &executor);
  ASSERT_TRUE(Eventually([&] { return client->Status().consecutive_failures >= 61; }));
  PullStatus failing = client->Status();
  EXPECT_EQ(failing.last_error, "claim HTTP 500");
  ASSERT_TRUE(failing.last_error_at.has_value());
  EXPECT_FALSE(failing.last_claim_ok.has_value());

  tenant_->SetClaimAnswer(0);
  ASSERT_TRUE(Eventually([&] { return client->Status().consecutive_failures == 0; }));
  // Taken before the stop: a claim cut by the stop counts as a failure.
  PullStatus healthy = client->Status();
  ctx.Cancel();
  client->Wait();
  (*close_log)();
  log::ResetForTesting();

  EXPECT_TRUE(healthy.last_error.empty());
  EXPECT_TRUE(healthy.last_error_at.has_value());
  EXPECT_TRUE(healthy.last_claim_ok.has_value());
  json::Value v = ToJson(healthy);
  EXPECT_FALSE(v.contains("lastError"));
  EXPECT_TRUE(v.contains("lastErrorAt"));

  std::string log = Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("claim recovered after (\\d+) failure\\(s\\)")))
      << log;
  const int failures = std::stoi(m[1]);
  EXPECT_GE(failures, 61);
  std::vector<int> logged;
  std::regex line("halvane pull: claim failed \\((\\d+) in a row\\): claim HTTP 500");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    logged.push_back(std::stoi((*it)[1]));
  }
  std::vector<int> expected = {1};
  for (int n = 30; n <= failures; n += 30) expected.push_back(n);
  EXPECT_EQ(logged, expected);
  ExpectNoSecrets(*client);
}

TEST_F(PullClientTest, FirstCycleOneIntervalAfterRunAndCancelEndsAWaitingLoop) {
  Executor executor(2);
  auto client = NewClient();
  Context ctx = Context::WithCancel(Context::Background());
  // With an hour to wait, a request seen within this test could only come from a cycle that
  // started too early.
  client->Run(ctx, std::chrono::hours(1), &executor);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(tenant_->Requests().empty());
  ctx.Cancel();
  client->Wait();  // woken at once, not after an hour
  EXPECT_TRUE(tenant_->Requests().empty());

  // A loop whose cycles outlast the interval does not catch up with missed ticks.
  auto slow = std::make_shared<PullClient>(
      tenant_->url(), kSecret,
      [](jobs::Job job) -> Result<jobs::JobStatus> {
        // Longer than the loop's interval of 10 ms, so even a single job makes the cycle miss
        // ticks.
        std::this_thread::sleep_for(100ms);
        return jobs::JobStatus{job.id, "queued", "", {}};
      },
      [] { return kAll; }, PullHttpOptions());
  // Added before Run, so the first claim finds all five and handles them in one cycle of about 500
  // ms.
  for (int i = 0; i < 5; ++i) tenant_->Add(JobJson("s" + std::to_string(i)));
  Context run = Context::WithCancel(Context::Background());
  slow->Run(run, 10ms, &executor);
  ASSERT_TRUE(Eventually([&] { return tenant_->Acknowledged() == 5; }));
  // Five submissions of 100 ms in one cycle span ~50 ticks; at most one of them is
  // kept, so only a few claims follow before the loop is stopped.
  size_t claims_after = 0;
  // Leaves time for about three more ticks of 10 ms, in which a loop that caught up would send a
  // burst of claims.
  std::this_thread::sleep_for(30ms);
  run.Cancel();
  slow->Wait();
  // Claims are the GET requests and acknowledgements the POSTs. The hour-long loop above sent
  // nothing, so the count belongs to the slow client alone.
  for (const auto& r : tenant_->Requests()) claims_after += r.method == "GET" ? 1 : 0;
  // Well below the roughly 50 ticks missed, yet with slack for a slow machine.
  EXPECT_LE(claims_after, 10u);
}

}  // namespace
}  // namespace plovex::pull
