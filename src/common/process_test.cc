/*
 * Starts real child processes through RunProcess and compares the returned status, exit code and
 * output with exact expected values. Most commands are short sh scripts, so the tests need the
 * usual Unix tools in PATH. The cases cover failure texts, argument passing, environment, input,
 * output limits, descriptors, cancellation and parallel use. Environment variables and descriptors
 * belong to the whole test process, so the tests that change them undo this as soon as the child
 * has ended, before they judge its output.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace plovex {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesBothStreamsInOrder) {
  ProcessResult r =
      RunProcess(Context::Background(), {"sh", "-c", "echo out; echo err >&2; echo out2"});
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

// An exit code of -1 stands for a child that has none of its own: it was ended by a signal or
// could not be started. A name without a slash is looked up in $PATH and has its own error text,
// while a path with a slash fails with the system's error.
TEST(ProcessTest, ErrorTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
    int exit_code;
  } cases[] = {
      {{"sh", "-c", "echo failing; exit 2"}, "exit status 2", 2},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", -1},
      {{"no-such-command-plovex"},
       "exec: \"no-such-command-plovex\": executable file not found in $PATH",
       -1},
      {{"/no/such/file"}, "fork/exec /no/such/file: no such file or directory", -1},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(Context::Background(), c.argv);
    EXPECT_EQ(r.status.message(), c.want) << c.argv[0];
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv[0];
  }
  // A failing child's output is returned together with the error status, not dropped.
  EXPECT_EQ(RunProcess(Context::Background(), {"sh", "-c", "echo failing; exit 2"}).output,
            "failing\n");
}

TEST(ProcessTest, ArgumentsPassUnchanged) {
  std::vector<std::string> args = {"a b", "\"quoted\"", "$HOME", "'x'", "*", "", "semi;colon"};
  // printf repeats its format while arguments remain, so every argument gets its own line: "a b"
  // prints as [a b] and the empty one as []. A shell in between would expand $HOME and * or split
  // at the semicolon, and the comparison would fail.
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(Context::Background(), argv);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.output, want);
}

TEST(ProcessTest, EnvironmentStdinAndOutputLimit) {
  ProcessOptions opts;
  // Both entries set the same variable, and the later one must win.
  opts.env_set = {"PLOVEX_TEST_VAR=one", "PLOVEX_TEST_VAR=two"};
  ProcessResult r = RunProcess(Context::Background(), {"sh", "-c", "echo $PLOVEX_TEST_VAR"}, opts);
  EXPECT_EQ(r.output, "two\n");

  // Standard input: /dev/null by default, else the given data (larger than a pipe buffer).
  EXPECT_EQ(RunProcess(Context::Background(), {"sh", "-c", "wc -c | tr -d ' '"}).output, "0\n");
  ProcessOptions in;
  // The same input is used again below with a command that exits without reading it.
  in.stdin_data = std::string(300000, 'x');
  r = RunProcess(Context::Background(), {"sh", "-c", "wc -c | tr -d ' '"}, in);
  EXPECT_EQ(r.output, "300000\n");

  // A child that does not read its input must not kill the agent with SIGPIPE.
  r = RunProcess(Context::Background(), {"true"}, in);
  EXPECT_TRUE(r.status.ok()) << r.status.message();

  ProcessOptions small;
  // The child writes far more than 10 bytes, yet its status must stay OK: output past the limit is
  // cut off and does not count as a failure.
  small.max_output = 10;
  r = RunProcess(Context::Background(), {"sh", "-c", "head -c 100000 /dev/zero; echo done >&2"},
                 small);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.output.size(), 10u);
}

// The attack: lp and lpstat inherited the bearer token from the agent's environment.
TEST(ProcessTest, ChildrenGetTheEnvironmentWithoutSecrets) {
  struct Var {
    const char* name;
    // Whether the child is expected to see the variable.
    bool passed;
  } vars[] = {
      {"PLOVEX_AGENT_TOKEN", false}, {"PRINTER", true},   {"LPDEST", true},
      {"CUPS_SERVER", true},         {"CUPS_USER", true}, {"PLOVEX_AGENT_LISTEN", true},
  };
  for (const Var& v : vars) ASSERT_EQ(setenv(v.name, "value-of-test", 1), 0);
  ProcessResult r = RunProcess(Context::Background(), {"env"});
  // Unset before the first assertion on the result, because ASSERT_TRUE leaves the test on failure
  // and the variables would leak into later tests.
  for (const Var& v : vars) unsetenv(v.name);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  for (const Var& v : vars) {
    bool seen = r.output.find(std::string(v.name) + "=value-of-test\n") != std::string::npos;
    EXPECT_EQ(seen, v.passed) << v.name;
  }
}

TEST(ProcessTest, DoesNotInheritDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  // A fixed, high number is easy to find in the child's listing. The copy made by dup2 has no
  // close-on-exec flag, so the child would inherit it unless RunProcess prevents that.
  ASSERT_EQ(::dup2(fds[0], 200), 200);
  ::close(fds[0]);
  ::close(fds[1]);
  // $$ is the shell's own process id. The second ls serves systems without /proc.
  ProcessResult r = RunProcess(Context::Background(), {"sh", "-c", "ls /proc/$$/fd || ls /dev/fd"});
  ::close(200);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // Standard input must show up in the listing; otherwise an empty listing would pass the check
  // for 200 below.
  EXPECT_NE(r.output.find("0\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("200\n"), std::string::npos) << r.output;
}

TEST(ProcessTest, CancelKillsProcessGroupAndReaps) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // The delay lets the shell print "started" before the cancel arrives; the output check below
    // relies on that.
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // The grandchild holds the output pipe open; killing the group ends it too.
  ProcessResult r = RunProcess(ctx, {"sh", "-c", "echo started; sleep 30 & sleep 30; wait"});
  canceller.join();
  EXPECT_EQ(r.status.message(), "signal: killed");
  // The message tells how the child ended, while the code tells why: the context was cancelled.
  EXPECT_TRUE(r.status.Is(Code::kCancelled));
  EXPECT_EQ(r.output, "started\n");
  EXPECT_EQ(r.exit_code, -1);
  // Reaped: no child of this process is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);

  // Here the deadline ends the child, and the code must differ from that of an explicit cancel.
  Context timed = Context::WithTimeout(Context::Background(), 50ms);
  r = RunProcess(timed, {"sleep", "30"});
  EXPECT_TRUE(r.status.Is(Code::kDeadlineExceeded)) << r.status.message();

  // An ended context starts nothing.
  r = RunProcess(ctx, {"sh", "-c", "echo never"});
  // With no child there is no signal to report, so the message is the context's own.
  EXPECT_EQ(r.status.message(), "context canceled");
  EXPECT_EQ(r.output, "");
}

// Each run echoes a different word, i * 10 + j, from 0 up to 74, so output that reached the wrong
// caller would not match. Eight threads with five runs each must give 40 matches.
TEST(ProcessTest, ManyThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string word = std::to_string(i * 10 + j);
        ProcessResult r = RunProcess(Context::Background(), {"echo", word});
        if (r.status.ok() && r.output == word + "\n") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

}  // namespace
}  // namespace plovex
