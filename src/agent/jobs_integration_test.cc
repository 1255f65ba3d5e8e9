// Print jobs through the real agent binary: the TCP road, a private CUPS, a fake
// "lp", kill -9 and restart, and the managed run's termination signal.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "jobs/test_page.h"
#include "testing/agent_process.h"
#include "testing/eventually.h"
#include "testing/http_client.h"
#include "testing/private_cups.h"
#include "testing/status_printer.h"
#include "testing/stored_jobs.h"
#include "testing/tcp_sink.h"

namespace plovex::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Handed to the agent through PLOVEX_AGENT_TOKEN and sent back in kAuth. An agent started without
// that variable would not know it.
constexpr char kToken[] = "integration-token";
// Ends with its own line break, because Submit appends another header line straight after it.
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

// The destination decides which key holds the where argument: address for tcp, printerId for
// everything else, including the destination "none" used further down. The client id is fixed, so
// a listing filtered by it-client finds every job made here.
std::string JobBody(const std::string& id, const std::string& destination, const std::string& where,
                    const std::string& payload, int copies = 1,
                    const std::string& content_type = "escpos") {
  // The payload travels as Base64, so it may hold control bytes such as ESC that plain JSON text
  // would have to escape.
  json v = {{"id", id},
            {"clientId", "it-client"},
            {"destination", destination},
            {destination == "tcp" ? "address" : "printerId", where},
            {"contentType", content_type},
            {"payloadBase64", EncodeBase64(payload)},
            {"copies", copies}};
  return v.dump();
}

// Gives no value when there was no reply, so callers assert on the result before they read the
// status.
std::optional<HttpReply> Submit(int port, const std::string& body) {
  return Request(port, "POST", "/v1/jobs", kAuth + "Content-Type: application/json\r\n", body);
}

// An empty string means no reply or a status other than 200, so an unknown job and an unreachable
// agent look alike. Tests that expect an empty state have had a reply from the agent just before.
std::string StateOf(int port, const std::string& id) {
  auto r = Request(port, "GET", "/v1/jobs/" + id, kAuth);
  if (!r || r->status != 200) return "";
  return json::parse(r->body)["state"];
}

// Polls every 20 ms, so a state that lasts for less than that can be missed. Wait for states that
// stay, such as completed or failed. If the job ends in a different state, the whole timeout
// passes before this returns false.
bool WaitState(int port, const std::string& id, const std::string& state,
               std::chrono::milliseconds timeout = 15s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (StateOf(port, id) == state) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Existence is not enough: a shell redirection creates the file before echo writes to it. A reader
// in between would get an empty text, and std::stoi would throw on it.
bool WaitFile(const std::string& path, std::chrono::milliseconds timeout = 10s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (std::filesystem::exists(path) && !ReadAll(path).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Signal 0 delivers nothing and only asks whether the process exists. A killed child still exists
// until its parent has collected it, so success means that it was both ended and reaped.
bool WaitGone(pid_t pid, std::chrono::milliseconds timeout = 5s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A fake printing system on PATH: "lpstat" lists one queue "Fake"; "lp" records its
// arguments and the spool file, and its first run hangs (its pid in "hang.pid")
// unless the file "no-hang" exists.
class FakePrinting {
 public:
  FakePrinting() {
    std::filesystem::create_directories(bin());
    // Ignores its arguments, so each query of the agent gets the same two lines, whichever options
    // it uses.
    Write("lpstat",
          "echo 'printer Fake is idle.  enabled since Jan 01 00:00'\n"
          "echo 'system default destination: Fake'\n");
    // The first run creates no-hang before it sleeps, so exactly the runs after it print. The exec
    // keeps the shell's process id, so the number in hang.pid is that of the sleep itself. The
    // empty loop leaves the last argument in its variable, which is the spool file. Both args and
    // printed are appended to, so repeated runs show up as extra text.
    Write("lp",
          "D='" + dir_.path() +
              "'\n"
              "echo \"$*\" >> \"$D/args\"\n"
              "if [ ! -e \"$D/no-hang\" ]; then touch \"$D/no-hang\"; echo $$ > \"$D/hang.pid\"; "
              "exec sleep 20; fi\n"
              "for last; do :; done\n"
              "cat \"$last\" >> \"$D/printed\"\n"
              "echo 'request id is Fake-1 (1 file(s))'\n");
  }
  // A hung run can outlive the agent, for example after kill -9, and would sleep on for up to 20
  // seconds. If no run hung, there is no process id and nothing is signalled.
  ~FakePrinting() {
    std::string pid = ReadAll(dir_.Sub("hang.pid"));
    if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
  }
  std::string bin() const { return dir_.Sub("bin"); }
  // The fake directory comes first so that its lp and lpstat win over installed ones. The old path
  // stays behind it because the scripts themselves need touch, cat and sleep.
  std::string path_env() const { return bin() + ":" + std::getenv("PATH"); }
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }
  // Call this only after WaitFile has seen hang.pid, since std::stoi throws on an empty text.
  pid_t hang_pid() const { return std::stoi(ReadAll(dir_.Sub("hang.pid"))); }

 private:
  void Write(const std::string& name, const std::string& body) {
    std::string path = bin() + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // Members are destroyed after the destructor body, so hang.pid can still be read there.
  TempDir dir_;
};

TEST(Jobs, TcpRoadCopiesAndIdempotence) {
  // Declared before the agent and so destroyed after it: the home directory object outlives the
  // process object that uses it.
  TempDir home;
  TcpSink sink;
  AgentProcess agent(home.path(), {{"PLOVEX_AGENT_TOKEN", kToken}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();

  // Over TCP each copy is a connection of its own, so 3 copies mean 3 connections that each carry
  // the whole payload.
  auto r = Submit(agent.port(), JobBody("t1", "tcp", sink.address(), "receipt bytes", 3));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  EXPECT_EQ(json::parse(r->body)["state"], "queued");
  ASSERT_TRUE(WaitState(agent.port(), "t1", "completed")) << agent.Stderr();
  // The agent's completed state and the sink's own bookkeeping are in different processes, so the
  // sink gets time to catch up.
  ASSERT_TRUE(sink.WaitForConnections(3, 5s));
  EXPECT_EQ(sink.Received(), std::vector<std::string>(3, "receipt bytes"));

  // The same id again is answered with 200 and the job's present state, where a new job gets 202.
  // Nothing may be printed for it, which the count at the end checks.
  auto again = Submit(agent.port(), JobBody("t1", "tcp", sink.address(), "receipt bytes", 3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(again->body)["state"], "completed");

  // The authorization is checked before the body is looked at, so the empty address has no
  // influence on the 401.
  auto unauthorized = Request(agent.port(), "POST", "/v1/jobs", "", JobBody("t2", "tcp", "", "x"));
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);

  auto list = Request(agent.port(), "GET", "/v1/jobs?clientId=it-client", kAuth);
  ASSERT_TRUE(list);
  auto jobs = json::parse(list->body)["jobs"];
  // One entry also shows that the refused t2 was not stored: it has the same client id and would
  // be in this list.
  ASSERT_EQ(jobs.size(), 1u) << list->body;
  EXPECT_FALSE(jobs[0].contains("payloadBase64"));
  EXPECT_EQ(jobs[0]["copies"], 3);
  // Leaves time for a wrongly repeated print to connect. Without the pause, the count could be
  // read too early and still be 3.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.Accepted(), 3);
}

// A print job whose printer is the agent's own API and whose payload is a settings
// change would be a request from a loopback client. Refused at submission, and at
// processing for jobs that never went through it (a jobs file from earlier); LAN
// sharing stays off and the agent's port never sees the bytes.
TEST(Jobs, TcpJobsCannotTalkToTheAgentItself) {
  TempDir home;
  TcpSink local_sink;
  AgentProcess agent(home.path(), {{"PLOVEX_AGENT_TOKEN", kToken}});
  // The port is already known before the start, and it has to be: it goes into the jobs file that
  // the agent reads as it comes up.
  const std::string port = std::to_string(agent.port());
  const std::string settings =
      "POST /v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 23\r\n\r\n{\"lanShareEnabled\":true}";
  // Jobs already stored: one to the agent's port, one from outside to a local printer.
  auto record = [&](const std::string& id, const std::string& address, bool outside) {
    json job = {
        {"id", id},           {"clientId", "it-client"}, {"destination", "tcp"},
        {"address", address}, {"contentType", "escpos"}, {"payloadBase64", EncodeBase64(settings)},
        {"copies", 1}};
    // Written only when true, so the other record also covers a stored job without this key.
    if (outside) job["fromOutside"] = true;
    return json{
        {"job", job},
        {"status", {{"id", id}, {"state", "queued"}, {"updatedAt", "2026-01-01T00:00:00Z"}}},
        {"attempts", 0},
        {"cancelled", false}};
  };
  // The agent has not run yet in this home, so the test makes the directory itself.
  const std::string dir = home.path() + "/.config/Plovex/PrintAgent";
  std::filesystem::create_directories(dir);
  // The file has to be complete before Start, because stored jobs are taken up when the agent
  // comes up. The temporary stream is closed at the end of this statement.
  std::ofstream(dir + "/jobs.json") << json{
      {"stored-own", record("stored-own", "127.0.0.1:" + port, false)},
      {"stored-outside", record("stored-outside", local_sink.address(),
                                true)}}.dump();
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();

  // The agent's own address is tried as an IPv4 loopback address, as a host name, as an
  // IPv4-mapped IPv6 address and with the HTTPS port 9443. The last two cases are refused for
  // other reasons and so have messages of their own.
  struct Case {
    std::string address, message;
  } cases[] = {
      {"127.0.0.1:" + port, "printer address is this agent's own"},
      {"localhost:" + port, "printer address is this agent's own"},
      {"[::ffff:127.0.0.1]:" + port, "printer address is this agent's own"},
      {"127.0.0.1:9443", "printer address is this agent's own"},
      {"127.0.0.1:631", "printer address not allowed: local port below 1024"},
      {"169.254.169.254:80", "printer address not allowed: instance metadata service"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Every case needs a new id, because a known id is answered with its stored status and the
    // address would not be examined.
    const std::string id = "attack-" + std::to_string(n++);
    auto r = Submit(agent.port(), JobBody(id, "tcp", c.address, settings));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(json::parse(r->body)["message"], c.message);
    EXPECT_EQ(StateOf(agent.port(), id), "");  // nothing stored
  }

  // Nobody submits these two: they must be picked up from the file and refused while being
  // processed, which ends in failed and not in a 400.
  ASSERT_TRUE(WaitState(agent.port(), "stored-own", "failed")) << agent.Stderr();
  ASSERT_TRUE(WaitState(agent.port(), "stored-outside", "failed")) << agent.Stderr();
  // The error key is left out when a job has none, so a default is given in place of a lookup that
  // could throw.
  auto error_of = [&](const std::string& id) {
    auto r = Request(agent.port(), "GET", "/v1/jobs/" + id, kAuth);
    return r ? json::parse(r->body).value("error", "") : "";
  };
  EXPECT_EQ(error_of("stored-own"), "printer address is this agent's own");
  EXPECT_EQ(error_of("stored-outside"),
            "printer address not allowed for jobs from outside this computer");

  // Sent without a token, which health does not ask for.
  auto health = Request(agent.port(), "GET", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["lanShareEnabled"], false);
  EXPECT_EQ(ReadAll(agent.data_dir() + "/config.json").find("\"lanShareEnabled\": true"),
            std::string::npos);
  // The stored-outside job pointed at this sink, which was listening all the time. No connection
  // therefore means that the job was refused, not that connecting failed.
  EXPECT_EQ(local_sink.Accepted(), 0);
}

TEST(Jobs, PrintQueueRoadAndTestPrintThroughAPrivateCups) {
  if (!PrivateCups::Installed() || geteuid() != 0) GTEST_SKIP() << "needs cupsd and root";
  PrivateCups cups;
  ASSERT_TRUE(cups.Start().ok()) << cups.ErrorLog();
  TcpSink sink;
  ASSERT_TRUE(cups.AddRawQueue("Receipt_80", sink.port()).ok());
  TempDir home;
  AgentProcess agent(home.path(),
                     {{"CUPS_SERVER", cups.socket_path()}, {"PLOVEX_AGENT_TOKEN", kToken}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();

  std::string payload = "\x1b@label through cups\n";
  payload += std::string(5000, 'L');
  auto r = Submit(agent.port(), JobBody("c1", "system", "Receipt_80", payload, 1, "zpl"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  ASSERT_TRUE(WaitState(agent.port(), "c1", "completed")) << agent.Stderr();
  ASSERT_TRUE(sink.WaitForConnections(1, 20s)) << cups.ErrorLog();
  EXPECT_EQ(sink.Received()[0], payload);

  // The test print from this computer needs no token; the id resolves case-insensitively
  // and the raw queue gets the ESC/POS test (a PDF page is for document printers).
  auto test = Request(agent.port(), "POST", "/v1/printers/receipt_80/test");
  ASSERT_TRUE(test);
  ASSERT_EQ(test->status, 200) << test->body;
  EXPECT_EQ(json::parse(test->body), json({{"state", "ok"}, {"printer", "Receipt_80"}}));
  ASSERT_TRUE(sink.WaitForConnections(2, 20s)) << cups.ErrorLog();
  EXPECT_EQ(sink.Received()[1], jobs::kEscPosTest);

  auto missing = Request(agent.port(), "POST", "/v1/printers/nothing-like-it/test");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["message"], "printer not found");
  // A print queue that does not exist fails in processing with lp's own error.
  auto bad = Submit(agent.port(), JobBody("c2", "system", "No_Such_Queue", "x"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 202);
}

TEST(Jobs, CancelKillsTheRunningLpAndRetryPrintsAgain) {
  FakePrinting fake;
  TempDir home;
  AgentProcess agent(home.path(), {{"PATH", fake.path_env()}, {"PLOVEX_AGENT_TOKEN", kToken}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();

  auto r = Submit(agent.port(), JobBody("q1", "system", "Fake", "%PDF-1.4 doc", 3, "pdf"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  // The cancellation must meet a running lp. Once hang.pid has content, the first run is past its
  // argument log and about to sleep.
  ASSERT_TRUE(WaitFile(fake.Sub("hang.pid")));
  EXPECT_EQ(StateOf(agent.port(), "q1"), "processing");
  auto cancel = Request(agent.port(), "POST", "/v1/jobs/q1/cancel", kAuth);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  EXPECT_EQ(json::parse(cancel->body)["state"], "cancelled");
  // The script would sleep for 20 seconds and the wait is 5, so a process that is gone was stopped
  // and did not simply finish.
  EXPECT_TRUE(WaitGone(fake.hang_pid())) << "the running lp was not stopped";

  // The hung run left no-hang behind, so this lp run goes straight to printing.
  auto retry = Request(agent.port(), "POST", "/v1/jobs/q1/retry", kAuth);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 200);
  EXPECT_EQ(json::parse(retry->body)["state"], "queued");
  ASSERT_TRUE(WaitState(agent.port(), "q1", "completed")) << agent.Stderr();
  // Equal, not merely contained: the file is appended to, so a second print would double the text.
  EXPECT_EQ(ReadAll(fake.Sub("printed")), "%PDF-1.4 doc");
  // One lp run per attempt, copies passed to lp.
  std::string args = ReadAll(fake.Sub("args"));
  // Each run logs one line: one for the cancelled run and one for the retry. A third would mean
  // that the cancelled run had started another attempt.
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 2) << args;
  // The 3 copies are left to lp in a single run, unlike the TCP road with its connection per copy.
  // The closing blank is part of the match because the spool file follows.
  EXPECT_NE(args.find("-d Fake -n 3 -t q1 -o fit-to-page "), std::string::npos) << args;
}

TEST(Jobs, NoJobLostOrDuplicatedAcrossKillNine) {
  FakePrinting fake;
  TcpSink sink;
  TempDir home;
  std::map<std::string, std::string> env = {{"PATH", fake.path_env()},
                                            {"PLOVEX_AGENT_TOKEN", kToken}};
  auto first = std::make_unique<AgentProcess>(home.path(), env);
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(first->WaitListening()) << first->Stderr();
  const int port = first->port();
  env["PLOVEX_AGENT_LISTEN"] = "127.0.0.1:" + std::to_string(port);

  // One job whose print hangs, then a burst of TCP jobs; kill -9 right after the last
  // acceptance.
  auto r = Submit(port, JobBody("hang", "system", "Fake", "printed after restart"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202);
  ASSERT_TRUE(WaitFile(fake.Sub("hang.pid")));
  constexpr int kJobs = 20;
  for (int i = 0; i < kJobs; ++i) {
    auto s = Submit(port, JobBody("tcp-" + std::to_string(i), "tcp", sink.address(),
                                  "payload " + std::to_string(i)));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->status, 202);
  }
  first->Signal(SIGKILL);
  first->Wait();
  first.reset();

  // Every accepted job is on disk; those already completed must not print again.
  auto stored = StoredJobs(home.path() + "/.config/Plovex/PrintAgent/jobs.json");
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  ASSERT_EQ(stored->size(), static_cast<size_t>(kJobs + 1));
  EXPECT_EQ(stored->at("hang").status.state, "processing");
  std::set<std::string> completed_before;
  for (const auto& [id, rec] : *stored) {
    if (rec.status.state == "completed") completed_before.insert(id);
  }
  (void)sink.WaitForConnections(completed_before.size(), 2s);
  size_t before = sink.Received().size();

  AgentProcess second(home.path(), env);
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitListening()) << second.Stderr();
  ASSERT_TRUE(WaitState(port, "hang", "completed")) << second.Stderr();
  EXPECT_EQ(ReadAll(fake.Sub("printed")), "printed after restart");
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_TRUE(WaitState(port, "tcp-" + std::to_string(i), "completed")) << i;
  }
  auto list = Request(port, "GET", "/v1/jobs", kAuth);
  ASSERT_TRUE(list);
  EXPECT_EQ(json::parse(list->body)["jobs"].size(), static_cast<size_t>(kJobs + 1));

  // Each payload arrived; the jobs completed before the kill exactly once, the others
  // at most twice (an attempt cut short by the kill may have delivered already).
  size_t expected_min = before + (kJobs - completed_before.size());
  ASSERT_TRUE(sink.WaitForConnections(expected_min, 5s));
  std::map<std::string, int> count;
  for (const auto& p : sink.Received()) ++count[p];
  for (int i = 0; i < kJobs; ++i) {
    std::string id = "tcp-" + std::to_string(i);
    int n = count["payload " + std::to_string(i)];
    if (completed_before.count(id)) {
      EXPECT_EQ(n, 1) << id;
    } else {
      EXPECT_GE(n, 1) << id;
      EXPECT_LE(n, 2) << id;
    }
  }
}

// A kill -9 while jobs wait for their printer, one behind the other: the next agent
// waits again, from when each wait began, and once the printer is back prints every
// job once, in the order the jobs came.
TEST(Jobs, KillNineWhileJobsWaitForTheirPrinter) {
  StatusPrinter printer(StatusPrinter::Kind::kEscPos);
  printer.SetRefusing(true);
  TempDir home;
  std::map<std::string, std::string> env = {{"PLOVEX_AGENT_TOKEN", kToken}};
  auto first = std::make_unique<AgentProcess>(home.path(), env);
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(first->WaitListening()) << first->Stderr();
  const int port = first->port();
  env["PLOVEX_AGENT_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  const std::string store = home.path() + "/.config/Plovex/PrintAgent/jobs.json";
  auto stored_waiting = [&](const std::string& id) {
    auto stored = StoredJobs(store);
    if (!stored.ok() || stored->count(id) == 0) return false;
    const auto& device = stored->at(id).device;
    return device && device->state == jobs::kDeviceWaiting;
  };
  // In the order they come, which is not the order of their ids.
  const std::vector<std::string> ids = {"head", "behind", "after"};
  std::map<std::string, std::string> since;  // as the first agent showed it
  for (const std::string& id : ids) {
    json body = json::parse(JobBody(id, "tcp", printer.address(), "receipt " + id));
    body["waitForPrinterSeconds"] = 600;
    auto r = Submit(port, body.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    // On disk as waiting before the next one comes.
    ASSERT_TRUE(Eventually([&] { return stored_waiting(id); })) << id;
    auto shown = Request(port, "GET", "/v1/jobs/" + id, kAuth);
    ASSERT_TRUE(shown);
    since[id] = json::parse(shown->body)["device"]["since"];
  }
  first->Signal(SIGKILL);
  first->Wait();
  first.reset();

  AgentProcess second(home.path(), env);
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitListening()) << second.Stderr();
  // Waiting again, each from when it began.
  for (const std::string& id : ids) {
    auto shown = Request(port, "GET", "/v1/jobs/" + id, kAuth);
    ASSERT_TRUE(shown);
    const json job = json::parse(shown->body);
    EXPECT_EQ(job["state"], "processing") << shown->body;
    EXPECT_EQ(job["device"]["state"], "waiting") << shown->body;
    EXPECT_EQ(job["device"]["since"], since[id]) << shown->body;
  }
  printer.SetRefusing(false);
  for (const std::string& id : ids) {
    EXPECT_TRUE(WaitState(port, id, "completed", 30s)) << id << second.Stderr();
  }
  ASSERT_TRUE(printer.WaitForPrinted(ids.size(), 10s));
  EXPECT_EQ(printer.Printed(),
            (std::vector<std::string>{"receipt head", "receipt behind", "receipt after"}));
}

TEST(Jobs, DamagedJobsFileIsLoggedAndKept) {
  TempDir home, tmp;
  std::string dir = home.path() + "/.config/Plovex/PrintAgent";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/jobs.json") << "{\"x\": ";
  AgentProcess agent(home.path(), {{"TMPDIR", tmp.path()}, {"PLOVEX_AGENT_TOKEN", kToken}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("job store unavailable: "), std::string::npos) << agent.Stderr();
  auto r =
      Submit(agent.port(), JobBody("f1", "tcp", "127.0.0.1:" + std::to_string(UnusedPort()), "x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(ReadAll(dir + "/jobs.json"), "{\"x\": ");
  const std::string own = tmp.path() + "/plovex-print-agent-" + std::to_string(geteuid());
  auto fallback = StoredJobs(own + "/plovex-print-agent-jobs-fallback.json");
  ASSERT_TRUE(fallback.ok()) << fallback.status().message();
  EXPECT_TRUE(fallback->contains("f1"));
}

// The attack: a jobs file planted in the shared temporary directory by another user
// was loaded and its job printed, and diagnostics called the store durable.
TEST(Jobs, PlantedFallBackFilesAreNotTrusted) {
  TempDir home, tmp, planted;
  TcpSink sink;
  std::string dir = home.path() + "/.config/Plovex/PrintAgent";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/jobs.json") << "{\"x\": ";
  // A queued job in a file at the old fixed name, and the private directory's name
  // taken by a symbolic link to a directory holding another such file.
  json planted_job = {
      {"job",
       {{"id", "planted"},
        {"clientId", "evil"},
        {"destination", "tcp"},
        {"address", "127.0.0.1:" + std::to_string(sink.port())},
        {"contentType", "escpos"},
        {"payloadBase64", EncodeBase64("planted")},
        {"copies", 1}}},
      {"status", {{"id", "planted"}, {"state", "queued"}, {"updatedAt", "2026-01-01T00:00:00Z"}}},
      {"attempts", 0},
      {"cancelled", false}};
  json file = {{"planted", planted_job}};
  std::ofstream(tmp.path() + "/plovex-print-agent-jobs-fallback.json") << file.dump();
  std::ofstream(planted.path() + "/plovex-print-agent-jobs-fallback.json") << file.dump();
  const std::string own = tmp.path() + "/plovex-print-agent-" + std::to_string(geteuid());
  ASSERT_EQ(symlink(planted.path().c_str(), own.c_str()), 0);

  AgentProcess agent(home.path(), {{"TMPDIR", tmp.path()}, {"PLOVEX_AGENT_TOKEN", kToken}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  auto get = Request(agent.port(), "GET", "/v1/jobs/planted", kAuth);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404) << get->body;
  auto r =
      Submit(agent.port(), JobBody("f2", "tcp", "127.0.0.1:" + std::to_string(UnusedPort()), "x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(ReadAll(planted.path() + "/plovex-print-agent-jobs-fallback.json"), file.dump());
  // Diagnostics says the fall-back store is in use and is not the durable one.
  auto diag = Request(agent.port(), "GET", "/v1/diagnostics", kAuth);
  ASSERT_TRUE(diag);
  auto checks = json::parse(diag->body)["checks"];
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1]["name"], "durable job store");
  EXPECT_EQ(checks[1]["passed"], false);
  EXPECT_NE(checks[1]["message"].get<std::string>().find("fall-back job store in use ("),
            std::string::npos)
      << diag->body;
  std::this_thread::sleep_for(200ms);  // a recovered planted job would be printing by now
  EXPECT_TRUE(sink.Received().empty());
}

// Started as the service manager starts it: INVOCATION_ID set, no SYSTEMD_EXEC_PID.
TEST(Managed, TerminationLetsAnActiveRequestFinish) {
  // Its lp is overwritten below and stays executable: writing over an existing file keeps its 0755
  // mode.
  FakePrinting fake;
  // Every lp run takes about 2 seconds.
  std::ofstream(fake.bin() + "/lp") << "#!/bin/sh\necho $$ > '" << fake.Sub("lp.pid")
                                    << "'\nsleep 2\necho 'request id is Fake-2 (1 file(s))'\n";
  TempDir home;
  // No token is set, because a test print from the same user on this computer does not need one.
  AgentProcess agent(home.path(), {{"PATH", fake.path_env()}, {"INVOCATION_ID", "0123abcd"}});
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  // The request runs on its own thread, since its reply is still open when the signal is sent. The
  // future is declared after the agent, so if the test returns early, its destructor waits for the
  // request while the agent object still exists.
  auto reply = std::async(std::launch::async,
                          [&] { return Request(agent.port(), "POST", "/v1/printers/Fake/test"); });
  // Shows that the request has reached lp. A signal sent earlier could arrive before there was an
  // active request to finish.
  ASSERT_TRUE(WaitFile(fake.Sub("lp.pid")));
  agent.Signal(SIGTERM);
  auto r = reply.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The agent must finish the request and then also leave by itself with exit code 0, within 15
  // seconds.
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
}

TEST(Managed, AJobProcessingAtTerminationIsTakenUpAtTheNextStart) {
  FakePrinting fake;
  TempDir home;
  std::map<std::string, std::string> env = {
      {"PATH", fake.path_env()}, {"INVOCATION_ID", "0123abcd"}, {"PLOVEX_AGENT_TOKEN", kToken}};
  // Lives outside the block so that the second agent can be given the first one's port.
  int port;
  {
    AgentProcess agent(home.path(), env);
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
    port = agent.port();
    auto r = Submit(port, JobBody("m1", "system", "Fake", "managed job"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202);
    ASSERT_TRUE(WaitFile(fake.Sub("hang.pid")));
    agent.Signal(SIGTERM);
    // The hung lp sleeps for 20 seconds and the wait is 15, so the agent may not wait for the
    // print to end by itself.
    EXPECT_EQ(agent.Wait(15s), 0) << agent.Stderr();
  }
  env["PLOVEX_AGENT_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  AgentProcess again(home.path(), env);
  ASSERT_TRUE(again.Start());
  ASSERT_TRUE(again.WaitListening()) << again.Stderr();
  // The job was neither failed nor dropped by the termination, and nobody submits it again: the
  // second agent finds it in the stored jobs.
  ASSERT_TRUE(WaitState(port, "m1", "completed")) << again.Stderr();
  // The interrupted run printed nothing, so the text appears once, from the run after the restart.
  EXPECT_EQ(ReadAll(fake.Sub("printed")), "managed job");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(15s), 0);
}

}  // namespace
}  // namespace plovex::testing
