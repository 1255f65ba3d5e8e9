// Two paired apps on one agent ("shop" and "phone", each with its own token), and what
// each may see and do of the other's jobs: the listing, one job, cancel, retry, seen,
// a job id taken again, and the event stream (with a reconnect). The owner of the
// computer (here the agent's own page: this user's loopback without a token) sees
// everything. An in-process Server listening on loopback; jobs print to a TCP sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "agent/server.h"
#include "common/base64.h"
#include "common/json.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/scoped_env.h"
#include "testing/status_printer.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::agent {
namespace {

using testing::HttpConnection;

class AppsApart : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.address = "127.0.0.1:" + std::to_string(testing::UnusedPort());
    config.config_path = dir_.Sub("config.json");
    config.job_store_path = dir_.Sub("jobs.json");
    config.allowed_origins = {"http://localhost:5173"};  // as the default list has it
    server_ = Server::New(config);
    ASSERT_TRUE(server_->Listen().ok());
    port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
    shop_ = Auth(Pair("shop"));
    phone_ = Auth(Pair("phone", "https://phone.example"));
  }
  void TearDown() override {
    server_->Shutdown().IgnoreError();
    serve_.wait();
    server_.reset();
  }

  // Pairs `client` (from a page of `origin` when set) with the code a local program
  // reads from health; its token.
  std::string Pair(const std::string& client, const std::string& origin = "") {
    auto health = testing::Request(port_, "GET", "/v1/health");
    EXPECT_TRUE(health);
    if (!health) return "";
    json::Value body = json::Value::object();
    body["pairingCode"] = json::Value::parse(health->body).value("pairingCode", "");
    body["clientId"] = client;
    auto paired = testing::Request(port_, "POST", "/v1/pair",
                                   origin.empty() ? "" : "Origin: " + origin + "\r\n", body.dump());
    EXPECT_TRUE(paired && paired->status == 201) << (paired ? paired->body : "");
    return paired ? json::Value::parse(paired->body).value("token", "") : "";
  }
  // POST /v1/pair for `client` from a page of `origin` (a local program when empty)
  // with the code a local program reads from health.
  testing::HttpReply PairReply(const std::string& client, const std::string& origin) {
    json::Value body = json::Value::object();
    body["pairingCode"] = Code();
    body["clientId"] = client;
    return Call(origin.empty() ? "" : "Origin: " + origin + "\r\n", "POST", "/v1/pair",
                body.dump());
  }
  std::string Code() {
    return json::Value::parse(Call("", "GET", "/v1/health").body).value("pairingCode", "");
  }
  static std::string Auth(const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
  }

  // `who`: an app's Authorization line, or "" for the agent's own page (this user's
  // loopback, no token).
  testing::HttpReply Call(const std::string& who, const std::string& method,
                          const std::string& target, const std::string& body = "") {
    auto reply = testing::Request(port_, method, target, who, body);
    EXPECT_TRUE(reply) << method << " " << target;
    return reply ? *reply : testing::HttpReply{};
  }

  static std::string JobBody(const std::string& id, const std::string& destination,
                             const std::string& address, const std::string& label = "shop",
                             int wait_for_printer_seconds = 0) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["clientId"] = label;
    v["destination"] = destination;
    v["address"] = address;
    v["contentType"] = "escpos";
    v["payloadBase64"] = EncodeBase64("invoice");
    v["copies"] = 1;
    // 0: a printer that refuses fails the job at once.
    v["waitForPrinterSeconds"] = wait_for_printer_seconds;
    return v.dump();
  }

  std::string State(const std::string& id) {
    auto reply = Call("", "GET", "/v1/jobs/" + id);
    return reply.status == 200 ? json::Value::parse(reply.body).value("state", "") : "";
  }
  bool WaitState(const std::string& id, const std::string& state) {
    return testing::Eventually([&] { return State(id) == state; });
  }

  std::set<std::string> Listed(const std::string& who, const std::string& query = "") {
    std::set<std::string> ids;
    auto reply = Call(who, "GET", "/v1/jobs" + query);
    if (reply.status != 200) return {"status " + std::to_string(reply.status)};
    const json::Value body = json::Value::parse(reply.body);
    for (const auto& job : body["jobs"]) ids.insert(job["id"].get<std::string>());
    return ids;
  }

  // A reader of GET /v1/events for `who`, after `last_event_id` when set.
  std::unique_ptr<HttpConnection> Events(const std::string& who,
                                         const std::string& last_event_id = "") {
    auto conn = std::make_unique<HttpConnection>("127.0.0.1", port_);
    std::string headers = who;
    if (!last_event_id.empty()) headers += "Last-Event-ID: " + last_event_id + "\r\n";
    conn->Send("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    auto head = conn->Read();
    EXPECT_TRUE(head && head->status == 200);
    return conn;
  }
  // The ids of the jobs whose events `conn` carries, in order, up to the event that
  // shows `last` completed.
  static std::vector<std::string> JobEventsUntil(HttpConnection& conn, const std::string& last) {
    std::vector<std::string> ids;
    while (auto event = conn.ReadEvent()) {
      if (event->event != "job") continue;
      json::Value data = json::Value::parse(event->data);
      ids.push_back(data["id"]);
      if (data["id"] == last && data["state"] == "completed") break;
    }
    return ids;
  }

  testing::ScopedEnv cups_{"CUPS_SERVER", "/nonexistent/cups.sock"};
  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::future<Status> serve_;
  std::string shop_, phone_;
  testing::TcpSink sink_;
};

TEST_F(AppsApart, AnotherAppsJobsAreAnsweredAsUnknownOnes) {
  // The shop's jobs: one printed, one cancelled, one failed.
  ASSERT_EQ(Call(shop_, "POST", "/v1/jobs", JobBody("printed", "tcp", sink_.address())).status,
            202);
  ASSERT_TRUE(WaitState("printed", "completed"));
  const std::string refused = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  ASSERT_EQ(Call(shop_, "POST", "/v1/jobs", JobBody("cancelled", "tcp", refused)).status, 202);
  ASSERT_EQ(Call(shop_, "POST", "/v1/jobs/cancelled/cancel").status, 200);
  ASSERT_EQ(Call(shop_, "POST", "/v1/jobs", JobBody("failed", "tcp", refused)).status, 202);
  ASSERT_TRUE(WaitState("failed", "failed"));
  // The phone's own job, labelled as the shop's: the label gives nothing away.
  ASSERT_EQ(
      Call(phone_, "POST", "/v1/jobs", JobBody("mine", "tcp", sink_.address(), "shop")).status,
      202);
  ASSERT_TRUE(WaitState("mine", "completed"));
  ASSERT_TRUE(sink_.WaitForConnections(2, std::chrono::seconds(10)));

  const testing::HttpReply unknown = Call(phone_, "GET", "/v1/jobs/no-such-job");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"message\":\"job not found\"}\n");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  } attacks[] = {
      {"GET", "/v1/jobs/printed", ""},          {"GET", "/v1/jobs/failed", ""},
      {"POST", "/v1/jobs/failed/retry", ""},     // would print the invoice again
      {"POST", "/v1/jobs/cancelled/retry", ""},  // the same
      {"POST", "/v1/jobs/printed/cancel", ""},  {"POST", "/v1/jobs/no-such-job/cancel", ""},
  };
  for (const Case& c : attacks) {
    SCOPED_TRACE(c.method + " " + c.target);
    testing::HttpReply reply = Call(phone_, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, unknown.status);
    EXPECT_EQ(reply.body, unknown.body);
  }
  // Seen marks: nothing of the shop's.
  EXPECT_EQ(Call(phone_, "POST", "/v1/jobs/seen", R"({"ids":["failed"]})").body,
            "{\"marked\":0}\n");

  // Taking the shop's job id: 409, and nothing of that job.
  testing::HttpReply taken =
      Call(phone_, "POST", "/v1/jobs", JobBody("printed", "tcp", sink_.address(), "phone"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, "{\"message\":\"job id is in use\"}\n");
  // The shop itself still gets its job's status for its own id.
  testing::HttpReply again = Call(shop_, "POST", "/v1/jobs", JobBody("printed", "tcp", "x:1"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(json::Value::parse(again.body)["state"], "completed");

  // The listings: each app its own, whatever the filters; the owner of the computer all.
  EXPECT_EQ(Listed(phone_), (std::set<std::string>{"mine"}));
  EXPECT_EQ(Listed(phone_, "?clientId=shop&order=newest"), (std::set<std::string>{"mine"}));
  EXPECT_EQ(Listed(shop_), (std::set<std::string>{"cancelled", "failed", "printed"}));
  EXPECT_EQ(Listed(""), (std::set<std::string>{"cancelled", "failed", "mine", "printed"}));
  EXPECT_EQ(Listed(shop_, "?state=failed"), (std::set<std::string>{"failed"}));

  // Nothing of the shop's changed or printed again.
  EXPECT_EQ(State("failed"), "failed");
  EXPECT_EQ(State("cancelled"), "cancelled");
  EXPECT_EQ(State("printed"), "completed");
  EXPECT_EQ(sink_.Received().size(), 2u);

  // Its owner may: the failed invoice is marked seen, and retried.
  EXPECT_EQ(Call(shop_, "POST", "/v1/jobs/seen", R"({"ids":["failed"]})").body, "{\"marked\":1}\n");
  EXPECT_EQ(Call(shop_, "POST", "/v1/jobs/cancelled/retry").status, 200);
  // The owner of the computer controls every job.
  EXPECT_EQ(Call("", "POST", "/v1/jobs/mine/cancel").status, 409);  // already finished
  EXPECT_EQ(json::Value::parse(Call("", "POST", "/v1/jobs/failed/retry").body)["state"], "queued");
}

TEST_F(AppsApart, AnAppsEventStreamCarriesOnlyItsOwnJobsAlsoAfterAReconnect) {
  // Streams opened after an unknown id start with a "reset" whose id marks this moment.
  auto phone = Events(phone_, "not-an-id");
  auto reset = phone->ReadEvent();
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->event, "reset");
  const std::string before = reset->id;

  // The shop's job is done before the phone's is submitted: events come in order, so
  // the phone's stream would show the shop's first.
  ASSERT_EQ(Call(shop_, "POST", "/v1/jobs", JobBody("shop-job", "tcp", sink_.address())).status,
            202);
  ASSERT_TRUE(WaitState("shop-job", "completed"));
  ASSERT_EQ(Call(phone_, "POST", "/v1/jobs", JobBody("phone-job", "tcp", sink_.address(), "phone"))
                .status,
            202);
  const std::vector<std::string> own(3, "phone-job");  // queued, processing, completed
  EXPECT_EQ(JobEventsUntil(*phone, "phone-job"), own);

  // A reconnect after the reset: the replayed history is filtered the same way.
  phone.reset();
  auto again = Events(phone_, before);
  EXPECT_EQ(JobEventsUntil(*again, "phone-job"), own);

  // The owner of the computer's stream replays both apps' jobs.
  auto page = Events("", before);
  std::vector<std::string> all = JobEventsUntil(*page, "phone-job");
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"phone-job", "shop-job"}));
  EXPECT_EQ(all.size(), 6u);
}

// A stream opened with an app's token ends with its pairing, however that ends: from
// then on it carries nothing, not even the events of that app's own jobs that the
// owner of the computer cancels. Other apps' streams and the owner's go on.
TEST_F(AppsApart, AnAppsEventStreamsEndWithItsPairing) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  auto page = Events("");
  auto shop_stream = Events(shop_);
  std::string newest;  // the token of the last app paired
  // A stream opened with `client`'s token, and its job waiting for a printer that is off.
  auto follow = [&](const std::string& client, const std::string& who) {
    auto stream = Events(who);
    EXPECT_EQ(
        Call(who, "POST", "/v1/jobs", JobBody(client + "-job", "tcp", refused, client, 600)).status,
        202);
    return stream;
  };
  struct Case {
    std::string name;
    std::vector<std::string> clients;  // whose pairings end
    std::function<void(const std::vector<std::string>& tokens)> end;
  } cases[] = {
      {"unpaired by the app",
       {"v1"},
       [&](const auto& t) { EXPECT_EQ(Call(t[0], "DELETE", "/v1/pair").status, 200); }},
      {"removed by the user",
       {"v2"},
       [&](const auto&) { EXPECT_EQ(Call("", "DELETE", "/v1/pairings/v2").status, 200); }},
      {"paired again", {"v3"}, [&](const auto&) { Pair("v3", "https://v3.example"); }},
      // The two oldest go (ties in time go by id, and these ids sort last).
      {"evicted",
       {"phone", "shop"},
       [&](const auto&) {
         for (int i = 0; i < 31; ++i) newest = Auth(Pair("zz-" + std::to_string(100 + i)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tokens;
    std::vector<std::unique_ptr<HttpConnection>> streams;
    for (const std::string& client : c.clients) {
      tokens.push_back(client == "shop"    ? shop_
                       : client == "phone" ? phone_
                                           : Auth(Pair(client, "https://" + client + ".example")));
      streams.push_back(follow(client, tokens.back()));
    }
    if (c.clients[0] == "shop") streams.push_back(std::move(shop_stream));  // opened first
    c.end(tokens);
    for (const std::string& client : c.clients) {
      EXPECT_EQ(Call("", "POST", "/v1/jobs/" + client + "-job/cancel").status, 200);
    }
    for (auto& stream : streams) {
      int cancelled = 0;
      while (auto event = stream->ReadEvent(std::chrono::seconds(3))) {
        cancelled += event->event == "job" &&
                     json::Value::parse(event->data).value("state", "") == "cancelled";
      }
      EXPECT_EQ(cancelled, 0);
      EXPECT_TRUE(stream->WaitClosed(std::chrono::seconds(1)));
    }
    if (c.name == "paired again") {
      // Before the shop goes: its stream saw none of this, and still carries its jobs.
      ASSERT_EQ(Call(shop_, "POST", "/v1/jobs", JobBody("shop-now", "tcp", sink_.address())).status,
                202);
      EXPECT_EQ(JobEventsUntil(*shop_stream, "shop-now"), std::vector<std::string>(3, "shop-now"));
    }
  }
  // The owner of the computer's stream carried every one of it, and goes on.
  ASSERT_EQ(Call(newest, "POST", "/v1/jobs", JobBody("last", "tcp", sink_.address())).status, 202);
  std::vector<std::string> all = JobEventsUntil(*page, "last");
  for (const char* job : {"v1-job", "v2-job", "v3-job", "phone-job", "shop-job", "last"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), job), all.end()) << job;
  }
}

// A page of another origin that has the user's code cannot pair under a client id an
// app already holds (it would take over that app's jobs): refused, without a word of
// that app, and it neither counts as a wrong code nor uses the code up. Once the user
// removes the app, its id is free.
TEST_F(AppsApart, AnotherOriginCannotTakeAnAppsClientId) {
  ASSERT_EQ(Call(shop_, "POST", "/v1/jobs", JobBody("invoice", "tcp", sink_.address())).status,
            202);
  ASSERT_TRUE(WaitState("invoice", "completed"));
  const std::string code = Code();
  const std::string pairings = Call("", "GET", "/v1/pairings").body;

  struct Case {
    std::string client, origin;
  } attempts[] = {
      {"shop", "https://evil.example"},   // the shop paired as a local program
      {"phone", "https://evil.example"},  // the phone from its page
      {"phone", ""},                      // a local program
      {"shop", "https://phone.example"},  // another paired app
  };
  // Twice over: more than the five wrong codes that block a caller.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : attempts) {
      SCOPED_TRACE(c.client + " from \"" + c.origin + "\"");
      testing::HttpReply reply = PairReply(c.client, c.origin);
      EXPECT_EQ(reply.status, 409);
      EXPECT_EQ(reply.body, "{\"message\":\"client id is in use by another app\"}\n");
    }
  }
  EXPECT_EQ(Code(), code);
  EXPECT_EQ(Call("", "GET", "/v1/pairings").body, pairings);
  EXPECT_EQ(Listed(shop_), (std::set<std::string>{"invoice"}));
  EXPECT_EQ(Call("Origin: https://evil.example\r\n", "GET", "/v1/printers").status, 403);

  // The same code pairs the page under a name of its own: nothing of the shop's.
  testing::HttpReply own = PairReply("evil", "https://evil.example");
  ASSERT_EQ(own.status, 201) << own.body;
  const std::string evil = Auth(json::Value::parse(own.body).value("token", ""));
  EXPECT_EQ(Call(evil, "POST", "/v1/jobs/invoice/retry").status, 404);
  EXPECT_EQ(Listed(evil), std::set<std::string>{});

  // The user removes the shop: its id may be paired from elsewhere.
  ASSERT_EQ(Call("", "DELETE", "/v1/pairings/shop").status, 200);
  EXPECT_EQ(PairReply("shop", "https://evil.example").status, 201);
}

// The pairing list shows an app its own pairing only; removing an app and switching LAN
// sharing are the user's own (the status page, local programs), never a page's of any
// other origin, whatever its token.
TEST_F(AppsApart, PairingsAndSettingsAreTheUsers) {
  const std::string phone_page = "Origin: https://phone.example\r\n";
  auto clients = [&](const std::string& who) {
    std::set<std::string> ids;
    const json::Value body = json::Value::parse(Call(who, "GET", "/v1/pairings").body);
    for (const auto& c : body["clients"]) ids.insert(c["clientId"].get<std::string>());
    return ids;
  };
  EXPECT_EQ(clients(phone_page + phone_), (std::set<std::string>{"phone"}));
  EXPECT_EQ(clients(shop_), (std::set<std::string>{"shop"}));
  EXPECT_EQ(clients(""), (std::set<std::string>{"phone", "shop"}));

  struct Case {
    std::string who;
    std::string method, target, body;
    int status;
  } refused[] = {
      {phone_page + phone_, "DELETE", "/v1/pairings/shop", "", 403},
      {phone_page + phone_, "POST", "/v1/settings", R"({"lanShareEnabled":true})", 403},
      {"Origin: http://localhost:5173\r\n", "POST", "/v1/settings", R"({"lanShareEnabled":true})",
       403},
      {"Origin: http://localhost:5173\r\n" + shop_, "DELETE", "/v1/pairings/phone", "", 403},
      {"", "DELETE", "/v1/pairings/nobody", "", 404},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.who + c.method + " " + c.target);
    EXPECT_EQ(Call(c.who, c.method, c.target, c.body).status, c.status);
  }
  EXPECT_EQ(clients(""), (std::set<std::string>{"phone", "shop"}));
  EXPECT_FALSE(json::Value::parse(Call("", "GET", "/v1/health").body)["lanShareEnabled"]);

  // The user removes the phone: its token stops working, its page's origin is no longer
  // trusted.
  EXPECT_EQ(Call("", "DELETE", "/v1/pairings/phone").body, "{\"paired\":false}\n");
  EXPECT_EQ(Call(phone_, "GET", "/v1/jobs").status, 401);
  EXPECT_EQ(Call(phone_page, "GET", "/v1/printers").status, 403);
  EXPECT_EQ(clients(""), (std::set<std::string>{"shop"}));
}

// A network printer's status is told only to callers whose jobs used it, so that a
// token cannot probe the network: the phone learns nothing and nothing is sent to the
// printer for it; the owner of the computer may ask of any printer.
TEST_F(AppsApart, PrinterStatusOnlyForPrintersTheCallersJobsUsed) {
  testing::StatusPrinter printer(testing::StatusPrinter::Kind::kEscPos);
  ASSERT_EQ(Call(shop_, "POST", "/v1/jobs", JobBody("receipt", "tcp", printer.address())).status,
            202);
  ASSERT_TRUE(WaitState("receipt", "completed"));
  const int asked = printer.QueryConnections();  // before and after the job
  EXPECT_EQ(asked, 2);
  // The same printer however its address is written (the path segment percent-encoded).
  const std::string route = "/v1/tcp-printers/%5B%3A%3Affff%3A127.0.0.1%5D%3A" +
                            std::to_string(printer.port()) + "/status";
  for (const std::string& who : {shop_, std::string()}) {
    auto reply = Call(who, "GET", route);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json::Value body = json::Value::parse(reply.body);
    EXPECT_EQ(body["address"], printer.address());
    EXPECT_EQ(body["language"], "escpos");
    EXPECT_EQ(body["state"], "ready");
    EXPECT_EQ(body["message"], "Receipt printer at " + printer.address() + ": ready");
    EXPECT_EQ(body["fresh"], false);
  }
  for (const char* query : {"", "?refresh=1"}) {
    auto reply = Call(phone_, "GET", route + query);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::Value::parse(reply.body)["message"], "no job of yours has used this printer");
  }
  EXPECT_EQ(printer.QueryConnections(), asked);

  // Asked now: what it says now.
  printer.SetCondition(testing::StatusPrinter::Condition::kPaperOut);
  auto fresh = Call(shop_, "GET", route + "?refresh=1");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  json::Value body = json::Value::parse(fresh.body);
  EXPECT_EQ(body["state"], "error");
  EXPECT_EQ(body["reasons"], json::Value::array({"media-empty-error"}));
  EXPECT_EQ(body["message"], "Receipt printer at " + printer.address() + ": out of paper");
  EXPECT_EQ(body["fresh"], true);
  EXPECT_EQ(printer.QueryConnections(), asked + 1);
  // Now learnt: the plain answer says so too.
  EXPECT_EQ(json::Value::parse(Call(shop_, "GET", route).body)["state"], "error");
  printer.SetRefusing(true);
  body = json::Value::parse(Call(shop_, "GET", route + "?refresh=1").body);
  EXPECT_EQ(body["state"], "unreachable");
  EXPECT_NE(body["error"].get<std::string>().find("connection refused"), std::string::npos);

  // The owner of the computer, of printers no job used.
  const std::string other = "/v1/tcp-printers/10.9.9.9/status";
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  for (const Case& c :
       {Case{other, 404, "nothing learnt of this printer yet"},
        Case{other + "?refresh=1", 404, "no zpl or escpos job has used this printer"},
        Case{"/v1/tcp-printers/8.8.8.8/status", 400,
             "printer host must be loopback or private network"}}) {
    auto reply = Call("", "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(json::Value::parse(reply.body)["message"], c.message) << c.target;
  }
  // Without a token from a page of another origin: refused as every job route.
  EXPECT_EQ(Call("Origin: https://shop.example\r\n", "GET", route).status, 403);
}

}  // namespace
}  // namespace plovex::agent
