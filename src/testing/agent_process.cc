#include "testing/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace plovex::testing {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, so the kernel picks one, and getsockname reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

AgentProcess::AgentProcess(const std::string& home, std::map<std::string, std::string> env,
                           std::vector<std::string> args)
    : home_(home), env_(std::move(env)), args_(std::move(args)) {
  if (!env_.count("PLOVEX_AGENT_LISTEN")) {
    port_ = FreePort();
    env_["PLOVEX_AGENT_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
  } else {
    const std::string& listen = env_["PLOVEX_AGENT_LISTEN"];
    size_t colon = listen.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(listen.c_str() + colon + 1);
  }
  if (!env_.count("CUPS_SERVER") && std::getenv("CUPS_SERVER") == nullptr) {
    scheduler_ = std::make_unique<TcpSink>(TcpSink::Mode::kClose);
    env_["CUPS_SERVER"] = scheduler_->address();
  }
  stderr_path_ = home_ + "/agent.stderr";
  stdout_path_ = home_ + "/agent.stdout";
  data_dir_ = home_ + "/.config/Plovex/PrintAgent";
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

bool AgentProcess::Start() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    // The caller's own agent settings and XDG folders must not leak into the child, which should
    // see only the given home and env_.
    if (key.rfind("PLOVEX_AGENT_", 0) == 0 || key == "XDG_CONFIG_HOME" || key == "XDG_CACHE_HOME")
      continue;
    vars[key] = kv.substr(eq + 1);
  }
  vars["HOME"] = home_;
  // Applied last, so env_ can override inherited variables and even HOME.
  for (const auto& [k, v] : env_) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) {
    // This marker value removes a variable altogether, including an inherited one, which an empty
    // value would not do.
    if (v == "\x01unset") continue;
    env_strings.push_back(k + "=" + v);
  }
  // The pointers refer into env_strings, so that vector must be complete before this loop; growing
  // it later could leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const char* bin = std::getenv("PLOVEX_AGENT_BIN");
  if (!bin) return false;
  std::vector<std::string> argv_strings{bin};
  argv_strings.insert(argv_strings.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Truncating means that a second Start discards the output of the first.
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  int rc = posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

bool AgentProcess::WaitListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    // A child can be reaped only once, so the result is kept for later Wait calls. An exit with 3
    // gives 3; death by SIGKILL (9) gives 137.
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (status_) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void AgentProcess::Signal(int sig) {
  // Before a start pid_ is -1, and kill with -1 would signal every process the caller is permitted
  // to signal.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

void AgentProcess::Kill() {
  Signal(SIGKILL);
  // Reaps the child, so that no zombie remains and status_ is set.
  Wait(std::chrono::seconds(5));
}

std::string AgentProcess::Stderr() const { return ReadAll(stderr_path_); }
std::string AgentProcess::Stdout() const { return ReadAll(stdout_path_); }

BenchAgent::BenchAgent(const std::string& token, std::map<std::string, std::string> env) {
  // Replaces a token already present in env.
  env["PLOVEX_AGENT_TOKEN"] = token;
  process = std::make_unique<AgentProcess>(home.path(), std::move(env));
  if (!process->Start() || !process->WaitListening()) {
    std::fprintf(stderr, "agent did not start: %s\n", process->Stderr().c_str());
    std::exit(1);
  }
}

}  // namespace plovex::testing
