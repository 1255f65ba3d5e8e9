#pragma once
// Runs the real agent binary for integration tests: a temporary HOME, a free port on
// 127.0.0.1, extra environment, standard output and error captured to files.
//
// Unless CUPS_SERVER is set (in `env` or in the test's own environment), the agent
// gets CUPS_SERVER naming a stand-in scheduler on loopback that takes connections and
// closes them (TcpSink kClose): the printing system counts as running, tells nothing
// over IPP, and "lpstat"/"lp" are whatever the test puts on PATH. The system's own
// CUPS is never reached.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/file_io.h"
#include "testing/proc_status.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

class AgentProcess {
 public:
  // `home` must outlive the process. PLOVEX_AGENT_LISTEN defaults to
  // 127.0.0.1:<free port> unless `env` sets it.
  AgentProcess(const std::string& home, std::map<std::string, std::string> env = {},
               std::vector<std::string> args = {});
  ~AgentProcess();

  // Starts the binary. Returns false when it could not be started.
  bool Start();
  // Waits until `port()` accepts connections, or the process ends.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; its exit status (or 128+signal), nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  void Kill();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Stderr() const;
  std::string Stdout() const;
  const std::string& data_dir() const { return data_dir_; }

 private:
  std::string home_;
  std::unique_ptr<TcpSink> scheduler_;  // the stand-in scheduler, when CUPS_SERVER was not set
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  std::string stderr_path_;
  std::string stdout_path_;
  std::string data_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// For benchmarks: the agent running in a temporary HOME with `env` and the fixed
// access token `token`. When it does not start, its standard error is printed and the
// program exits.
struct BenchAgent {
  BenchAgent(const std::string& token, std::map<std::string, std::string> env);
  int port() const { return process->port(); }
  pid_t pid() const { return process->pid(); }

  TempDir home;
  std::unique_ptr<AgentProcess> process;
};

// A test with a temporary HOME and a helper that starts the agent in it.
class AgentTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgentProcess> StartAgent(std::map<std::string, std::string> env = {}) {
    auto agent = std::make_unique<AgentProcess>(home_.path(), std::move(env));
    EXPECT_TRUE(agent->Start());
    EXPECT_TRUE(agent->WaitListening()) << agent->Stderr();
    return agent;
  }
  TempDir home_;
};

}  // namespace plovex::testing
