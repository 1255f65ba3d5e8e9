// Crash-restart loop against the real agent binary (PLOVEX_AGENT_BIN):
//
//   crashloop_bench [ROUNDS] [SEED] [MAX_SECONDS]
//       (defaults: 100 rounds, seed from the clock, no time limit; the loop ends after
//        ROUNDS rounds or once MAX_SECONDS have passed, whichever comes first)
//
// Every round starts the agent on the same data directory, lets 8 clients submit,
// resubmit, cancel, retry and query raw jobs (of 530 bytes, every eighth of 96 KiB:
// documents kept in the store's records and in its spool folder) for a random time
// (20-600 ms) while a TCP printer on loopback takes them, then kills the agent with
// SIGKILL. After the kill "config.json" and "jobs.json" must parse. After the last
// round a fresh agent is started and the invariants are checked:
//   - every job that got a 202 or 200 exists;
//   - a submission of a known id is never answered 202 again (the job was lost);
//   - a job seen "completed" is still "completed";
//   - no job is printed after its cancellation was answered 200, unless a retry was
//     sent after that answer;
//   - no job is printed twice unless a kill or a retry lies between the two prints
//     (at-least-once across a crash mid-attempt: these are counted and reported).
// Prints are timed when the printer accepts them, which on a busy machine can be
// well after the agent connected; kills, retries and cancels' answers are placed
// among them by a mark: a connection of the bench's own, made after the kill, before
// the retry or after the answer, and accepted in turn with the agent's.
// Exits 1 when an invariant is broken.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "testing/agent_process.h"
#include "testing/http_client.h"
#include "testing/status_printer.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace {

using namespace plovex::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kToken[] = "crashloop-token";
constexpr int kClients = 8;
constexpr char kEnd[] = " END\n";

// A network printer that takes any number of connections at once and keeps, for each,
// when it was accepted and what it received.
class Printer {
 public:
  struct Print {
    Clock::time_point accepted;
    std::string bytes;
  };

  Printer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 256) != 0) {
      std::perror("printer");
      std::exit(2);
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Printer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return reading_ == 0; });
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Print> Prints() {
    std::lock_guard lock(mu_);
    return prints_;
  }
  long Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

  // The time that separates the connections made so far from later ones, in the
  // order in which this printer accepts them. A connection may wait in the listen
  // queue for a while (the agent is killed meanwhile, or this printer's threads wait
  // for a processor on a busy machine), to be accepted (and timed) later than it was
  // made; the queue is first in, first out, so a connection of our own, made now, is
  // accepted after all of them. Any thread may mark.
  Clock::time_point Mark() {
    const std::string mark = "MARK " + std::to_string(marks_sent_++) + "\n";
    const Clock::time_point made = Clock::now();
    {
      HttpConnection conn("127.0.0.1", port_);
      if (!conn.connected() || !conn.Send(mark)) {
        std::fprintf(stderr, "mark: cannot reach the printer\n");
        std::exit(2);
      }
    }  // closed: the printer reads the mark to its end
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return marks_.count(mark) > 0; });
    max_mark_lag_ = std::max(max_mark_lag_, marks_[mark] - made);
    return marks_[mark];
  }
  // The longest a mark took from its connect to its acceptance.
  Clock::duration MaxMarkLag() {
    std::lock_guard lock(mu_);
    return max_mark_lag_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Clock::time_point at = Clock::now();
      std::lock_guard lock(mu_);
      ++reading_;
      std::thread([this, c, at] { Read(c, at); }).detach();
    }
  }
  void Read(int c, Clock::time_point at) {
    std::string bytes;
    // Status queries (DLE EOT) are answered as a ready receipt printer does, on a
    // connection that carries nothing else.
    StatusPrinter::QueryScanner scanner(StatusPrinter::Kind::kEscPos);
    bool only_queries = true;
    char buf[8192];
    for (;;) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      if (!only_queries) continue;
      const std::string answer = scanner.Feed(std::string_view(buf, static_cast<size_t>(n)),
                                              StatusPrinter::Condition::kHealthy);
      only_queries = scanner.rest().size() < 3;
      if (only_queries && !answer.empty() && send(c, answer.data(), answer.size(), 0) < 0) break;
    }
    close(c);
    std::lock_guard lock(mu_);
    if (bytes.rfind("MARK ", 0) == 0) {
      marks_[bytes] = at;
    } else if (scanner.heard() && scanner.rest().empty()) {
      ++queries_;
    } else {
      prints_.push_back({at, std::move(bytes)});
    }
    --reading_;
    done_.notify_all();
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable done_;
  int reading_ = 0;  // connections being read
  std::vector<Print> prints_;
  std::map<std::string, Clock::time_point> marks_;  // Mark's connections, accepted
  std::atomic<int> marks_sent_{0};
  Clock::duration max_mark_lag_{};
  long queries_ = 0;  // connections that only asked
};

// What the clients learnt, per job id.
struct JobFacts {
  bool acked = false;  // a 202 or 200 for its submission
  struct Cancel {
    Clock::time_point answered;  // a cancel's 200 came
    Clock::time_point mark;      // a mark made after it
  };
  std::vector<Cancel> cancelled;
  std::vector<Clock::time_point> retries;  // marks made just before a retry was sent
                                           // (not refused)
  bool seen_completed = false;
  Clock::time_point submitted;  // its first submission was sent
};

struct Shared {
  std::mutex mu;
  std::map<std::string, JobFacts> jobs;
  std::vector<std::string> violations;
  long submits = 0, acks = 0, resubmits = 0, cancels_ok = 0, retries_ok = 0, unanswered = 0;

  void Violation(std::string text) {
    std::lock_guard lock(mu);
    if (violations.size() < 50) std::fprintf(stderr, "VIOLATION: %s\n", text.c_str());
    violations.push_back(std::move(text));
  }
};

std::string Auth() { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

// Every eighth job of a client is large (its number, after the last 'n' of its id).
bool IsLarge(const std::string& id) {
  return std::strtol(id.c_str() + id.rfind('n') + 1, nullptr, 10) % 8 == 7;
}

// `patient`: the job waits for a printer that cannot be reached (the agent's default);
// otherwise it fails after its three attempts.
std::string JobBody(const std::string& id, const std::string& address, bool patient = true) {
  const size_t filler = IsLarge(id) ? 96 * 1024 : 512;
  std::string payload = "PLOVEX-CRASHLOOP " + id + " " + std::string(filler, 'x') + kEnd;
  json v = {{"id", id},
            {"clientId", "crashloop"},
            {"destination", "tcp"},
            {"address", address},
            {"contentType", "escpos"},
            {"payloadBase64", plovex::EncodeBase64(payload)},
            {"copies", 1}};
  if (!patient) v["waitForPrinterSeconds"] = 0;
  return v.dump();
}

// The job id a print carries, or "" for bytes that are not a whole job.
std::string PrintedJob(const std::string& bytes, bool* complete) {
  *complete = bytes.size() >= sizeof kEnd - 1 &&
              bytes.compare(bytes.size() - (sizeof kEnd - 1), std::string::npos, kEnd) == 0;
  if (bytes.rfind("PLOVEX-CRASHLOOP ", 0) != 0) return "";
  size_t start = sizeof "PLOVEX-CRASHLOOP " - 1;
  size_t space = bytes.find(' ', start);
  if (space == std::string::npos) return "";
  return bytes.substr(start, space - start);
}

void Client(int round, int client, int port, Printer* printer_sink, const std::string& dead,
            std::atomic<bool>* stop, Shared* shared, uint64_t seed) {
  const std::string printer = printer_sink->address();
  std::mt19937_64 rng(seed);
  std::vector<std::string> mine;
  int n = 0;
  auto pick = [&]() -> std::string { return mine[rng() % mine.size()]; };
  // Cancels `id`; a 200 is noted with the time of the answer and a mark after it.
  auto cancel = [&](const std::string& id) {
    auto r = Request(port, "POST", "/v1/jobs/" + id + "/cancel", Auth());
    Clock::time_point at = Clock::now();
    if (r && r->status == 200) {
      const Clock::time_point mark = printer_sink->Mark();
      std::lock_guard lock(shared->mu);
      shared->jobs[id].cancelled.push_back({at, mark});
      ++shared->cancels_ok;
    }
  };
  while (!stop->load()) {
    int op = static_cast<int>(rng() % 100);
    if (op < 55 || mine.empty()) {
      std::string id =
          "r" + std::to_string(round) + "c" + std::to_string(client) + "n" + std::to_string(n++);
      // One job in ten goes to a port nobody listens on: it fails, and can be retried.
      // Large jobs are printed and not cancelled: kept for a retry they would soon take
      // the store past its bound on kept documents, which then removes finished jobs.
      const bool to_dead = rng() % 10 == 0 && !IsLarge(id);
      std::string body = to_dead ? JobBody(id, dead, false) : JobBody(id, printer);
      const Clock::time_point sent = Clock::now();
      auto r =
          Request(port, "POST", "/v1/jobs", Auth() + "Content-Type: application/json\r\n", body);
      bool acked = r && (r->status == 202 || r->status == 200);
      {
        std::lock_guard lock(shared->mu);
        ++shared->submits;
        if (!r) ++shared->unanswered;
        if (acked) {
          shared->jobs[id].acked = true;
          shared->jobs[id].submitted = sent;
          ++shared->acks;
          mine.push_back(id);
        }
      }
      // A third of the jobs are cancelled at once: the cancel meets the first attempt.
      if (acked && rng() % 3 == 0 && !IsLarge(id)) cancel(id);
    } else if (op < 62) {
      // A client that lost an answer sends the job again: never a second 202.
      std::string id = pick();
      auto r = Request(port, "POST", "/v1/jobs", Auth() + "Content-Type: application/json\r\n",
                       JobBody(id, printer));
      if (r && r->status == 202) shared->Violation("resubmitted job " + id + " answered 202");
      std::lock_guard lock(shared->mu);
      ++shared->resubmits;
    } else if (op < 77) {
      if (std::string id = pick(); !IsLarge(id)) cancel(id);
    } else if (op < 87) {
      std::string id = pick();
      // Timed by the printer's order of connections, as the prints are: a print made
      // before the retry may be accepted by the printer after the retry was sent.
      Clock::time_point at = printer_sink->Mark();
      auto r = Request(port, "POST", "/v1/jobs/" + id + "/retry", Auth());
      // An unanswered retry may have been applied; only a refusal certainly was not.
      if (!r || r->status == 200 || r->status >= 500) {
        std::lock_guard lock(shared->mu);
        shared->jobs[id].retries.push_back(at);
        if (r && r->status == 200) ++shared->retries_ok;
      }
    } else {
      std::string id = pick();
      auto r = Request(port, "GET", "/v1/jobs/" + id, Auth());
      if (r && r->status == 200 &&
          json::parse(r->body, nullptr, false).value("state", "") == "completed") {
        std::lock_guard lock(shared->mu);
        shared->jobs[id].seen_completed = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  }
}

bool ParsesOrAbsent(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) return true;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  if (json::parse(text, nullptr, false).is_discarded()) {
    *error = path + " does not parse (" + std::to_string(text.size()) + " bytes)";
    return false;
  }
  return true;
}

// What happened to a job, in milliseconds from its submission: for the report of a
// broken invariant.
std::string Story(const JobFacts& facts, const std::vector<Clock::time_point>& printed,
                  const std::vector<Clock::time_point>& kills) {
  auto ms = [&](Clock::time_point t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  std::chrono::duration<double, std::milli>(t - facts.submitted).count());
    return std::string(text);
  };
  auto list = [&](const char* name, const std::vector<Clock::time_point>& times) {
    std::string out = std::string(name) + " [";
    for (size_t i = 0; i < times.size(); ++i) out += (i ? ", " : "") + ms(times[i]);
    return out + "]";
  };
  std::vector<Clock::time_point> answered;
  for (const JobFacts::Cancel& c : facts.cancelled) answered.push_back(c.answered);
  std::vector<Clock::time_point> near;  // kills from the submission to the last print
  for (Clock::time_point k : kills) {
    if (k > facts.submitted && k <= printed.back() + std::chrono::seconds(1)) near.push_back(k);
  }
  return "ms after submission: " + list("printed", printed) + ", " +
         list("retries", facts.retries) + ", " + list("cancels answered", answered) + ", " +
         list("kills", near);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10)
                           : static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  const double max_seconds = argc > 3 ? std::atof(argv[3]) : 0;
  std::printf("crashloop: %d rounds, seed %llu\n", rounds, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);

  TempDir home;
  std::filesystem::create_directories(home.path() + "/tmp");
  const std::map<std::string, std::string> env = {{"PLOVEX_AGENT_TOKEN", kToken},
                                                  {"TMPDIR", home.path() + "/tmp"}};
  Printer printer;
  const std::string dead = "127.0.0.1:" + std::to_string(UnusedPort());
  Shared shared;
  std::vector<Clock::time_point> kills;
  long killed_during_save = 0, start_failures = 0;
  std::string data_dir;
  const Clock::time_point began = Clock::now();

  int round = 0;
  for (; round < rounds; ++round) {
    if (max_seconds > 0 &&
        std::chrono::duration<double>(Clock::now() - began).count() >= max_seconds) {
      break;
    }
    AgentProcess agent(home.path(), env);
    if (!agent.Start() || !agent.WaitListening()) {
      shared.Violation("round " + std::to_string(round) +
                       ": agent did not come up: " + agent.Stderr().substr(0, 2000));
      ++start_failures;
      continue;
    }
    data_dir = agent.data_dir();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(Client, round, c, agent.port(), &printer, dead, &stop, &shared, rng());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 580));
    agent.Kill();
    kills.push_back(printer.Mark());
    stop = true;
    if (std::filesystem::exists(data_dir + "/jobs.json.tmp")) ++killed_during_save;
    for (auto& t : clients) t.join();
    for (const char* file : {"/config.json", "/jobs.json"}) {
      std::string error;
      if (!ParsesOrAbsent(data_dir + file, &error)) {
        shared.Violation("round " + std::to_string(round) + ": " + error);
      }
    }
    if ((round + 1) % 50 == 0) {
      std::printf("  %d rounds, %ld jobs accepted, %zu prints, %zu violations, %.0f s\n", round + 1,
                  shared.acks, printer.Prints().size(), shared.violations.size(),
                  std::chrono::duration<double>(Clock::now() - began).count());
      std::fflush(stdout);
    }
  }

  // The last word: a fresh agent, which also takes up the jobs left queued, given
  // time to finish them (failing ones wait 1 + 2 s between attempts).
  AgentProcess agent(home.path(), env);
  if (!agent.Start() || !agent.WaitListening()) {
    std::fprintf(stderr, "crashloop: the final agent did not come up\n%s", agent.Stderr().c_str());
    return 1;
  }
  auto settled = [&] {
    auto r = Request(agent.port(), "GET", "/v1/health", Auth());
    if (!r || r->status != 200) return false;
    json h = json::parse(r->body, nullptr, false);
    const json& q = h.contains("queue") ? h["queue"] : h;
    return q.value("queued", 0) == 0 && q.value("processing", 0) == 0;
  };
  for (int i = 0; i < 200 && !settled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  long missing = 0, uncompleted = 0, checked = 0;
  std::map<std::string, std::string> final_state;
  for (const auto& [id, facts] : shared.jobs) {
    if (!facts.acked) continue;
    ++checked;
    auto r = Request(agent.port(), "GET", "/v1/jobs/" + id, Auth());
    if (!r || r->status != 200) {
      ++missing;
      shared.Violation("accepted job " + id + " is missing (status " +
                       std::to_string(r ? r->status : 0) + ")");
      continue;
    }
    std::string state = json::parse(r->body, nullptr, false).value("state", "");
    final_state[id] = state;
    if (facts.seen_completed && state != "completed") {
      ++uncompleted;
      shared.Violation("job " + id + " was completed, is now " + state);
    }
  }
  agent.Signal(SIGTERM);
  agent.Wait();

  // Prints per job, in order of acceptance.
  std::vector<Printer::Print> prints = printer.Prints();
  std::sort(prints.begin(), prints.end(),
            [](const auto& a, const auto& b) { return a.accepted < b.accepted; });
  std::map<std::string, std::vector<Clock::time_point>> printed;
  long partial = 0;
  for (const auto& p : prints) {
    bool complete = false;
    std::string id = PrintedJob(p.bytes, &complete);
    if (!complete) {
      ++partial;
      continue;
    }
    printed[id].push_back(p.accepted);
  }
  auto between = [](const std::vector<Clock::time_point>& times, Clock::time_point a,
                    Clock::time_point b) {
    return std::any_of(times.begin(), times.end(), [&](auto t) { return t > a && t < b; });
  };
  long reprinted_after_kill = 0, reprinted_after_retry = 0, printed_jobs = 0;
  long printed_near_cancel = 0;
  for (const auto& [id, times] : printed) {
    ++printed_jobs;
    const JobFacts& facts = shared.jobs[id];
    bool by_kill = false;
    for (size_t i = 1; i < times.size(); ++i) {
      if (between(facts.retries, times[i - 1], times[i])) continue;
      if (between(kills, times[i - 1], times[i])) {
        by_kill = true;
        continue;
      }
      shared.Violation("job " + id + " printed twice with no kill or retry between (" +
                       Story(facts, times, kills) + ")");
    }
    if (by_kill) ++reprinted_after_kill;
    if (times.size() > 1 && !by_kill) ++reprinted_after_retry;
    // A print accepted after the answer but before the mark that followed it was
    // connected before the answer: it is only counted.
    for (const JobFacts::Cancel& cancel : facts.cancelled) {
      for (Clock::time_point t : times) {
        if (t <= cancel.answered || between(facts.retries, cancel.answered, t)) continue;
        if (t < cancel.mark) {
          ++printed_near_cancel;
        } else {
          shared.Violation("job " + id + " printed after its cancel was answered (" +
                           Story(facts, times, kills) + ")");
        }
      }
    }
  }

  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("crashloop: %d rounds in %.0f s (seed %llu)\n", round, seconds,
              static_cast<unsigned long long>(seed));
  std::printf(
      "  submissions %ld, accepted %ld, unanswered (cut by or after the kill) %ld, "
      "resubmissions %ld\n",
      shared.submits, shared.acks, shared.unanswered, shared.resubmits);
  std::printf("  cancels answered 200: %ld, retries answered 200: %ld\n", shared.cancels_ok,
              shared.retries_ok);
  std::printf("  kills %zu, of them with a save in progress (jobs.json.tmp present) %ld\n",
              kills.size(), killed_during_save);
  std::printf("  accepted jobs checked in the final store %ld: missing %ld, completed->other %ld\n",
              checked, missing, uncompleted);
  std::printf(
      "  printer connections %zu (and %ld status queries), cut short (incomplete) %ld, jobs "
      "printed %ld\n",
      prints.size(), printer.Queries(), partial, printed_jobs);
  std::printf("  jobs printed again after a kill %ld (%.2f%% of printed jobs, %.3f per kill)\n",
              reprinted_after_kill,
              printed_jobs ? 100.0 * reprinted_after_kill / printed_jobs : 0.0,
              kills.empty() ? 0.0 : double(reprinted_after_kill) / kills.size());
  std::printf("  jobs printed again after a retry %ld\n", reprinted_after_retry);
  std::printf("  prints connected before a cancel's answer and accepted after it %ld\n",
              printed_near_cancel);
  std::printf("  longest wait of a mark for the printer to accept it %.1f ms\n",
              std::chrono::duration<double, std::milli>(printer.MaxMarkLag()).count());
  std::printf("  agent start failures %ld\n", start_failures);
  std::printf("  invariant violations %zu\n", shared.violations.size());
  return shared.violations.empty() ? 0 : 1;
}
