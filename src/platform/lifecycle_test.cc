/*
 * Runs the service subcommand and the managed server run end to end. The RunTest cases pass
 * command words through RunWith to a real back end whose control tool is a fake found on PATH,
 * then check the message, the printed output, the definition file and the recorded tool calls. The
 * factory test takes the same route through platform::Run with $HOME changed. The RunManagedTest
 * cases send real signals to the test process and use a mutex and condition variable to fix the
 * order of start, signal and stop.
 */
#include "platform/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/launchd_manager.h"
#include "platform/systemd_user_manager.h"
#include "testing/fake_control_tool.h"
#include "testing/file_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plovex::platform {
namespace {

// Each back end behind the subcommand, against its fake control tool.
struct BackEnd {
  // Given to the fake and to the options alike, so that the manager's lookup on PATH ends at the
  // fake. It also becomes the suffix of the test names.
  const char* tool;
  const char* start_verb;  // the verb the tool sees for start / stop
  const char* stop_verb;
  // The verb a status query sends, with an answer from which the back end must conclude that the
  // service runs.
  const char* running_verb;
  const char* running_answer;
  std::unique_ptr<ServiceManager> (*make)(ServiceOptions);
};

// Both running answers carry process id 55, in the tool's own format: a table row under PID,
// Status and Label for launchctl, a property line for systemctl.
const BackEnd kBackEnds[] = {
    {"launchctl", "load", "unload", "list", "PID\tStatus\tLabel\n55\t0\tPlovexPrintAgent\n",
     [](ServiceOptions o) -> std::unique_ptr<ServiceManager> {
       return std::make_unique<LaunchdManager>(std::move(o));
     }},
    {"systemctl", "start", "stop", "show", "MainPID=55\n",
     [](ServiceOptions o) -> std::unique_ptr<ServiceManager> {
       return std::make_unique<SystemdUserManager>(std::move(o));
     }},
};

class RunTest : public ::testing::TestWithParam<BackEnd> {
 protected:
  RunTest() : tool_(tmp_.path(), GetParam().tool), path_(tool_.bin_dir()) {
    std::string home = tmp_.path() + "/home";
    mkdir(home.c_str(), 0700);
    ServiceOptions options;
    options.home = home;
    // The fixture creates no program here; the tests need just an absolute path to put into the
    // definition.
    options.executable = tmp_.path() + "/bin/plovex-print-agent-service";
    options.control_tool = GetParam().tool;
    manager_ = GetParam().make(options);
  }

  // Empties out_ first, so it holds the output of the latest command alone. StatusNumbers depends
  // on this when it expects "1\n" after an earlier "2\n".
  Status Run(std::vector<std::string> args) {
    out_.str("");
    return RunWith(*manager_, args, out_);
  }

  // The verbs the tool was called with, in order.
  std::vector<std::string> Verbs() const {
    std::vector<std::string> verbs;
    for (const auto& call : tool_.Calls()) {
      for (const std::string& a : call) {
        // The first word that is not an option is the verb: {"--user", "stop",
        // "PlovexPrintAgent.service"} gives "stop". The break keeps the unit name that follows out
        // of the list.
        if (!a.empty() && a[0] != '-') {
          verbs.push_back(a);
          break;
        }
      }
    }
    return verbs;
  }

  // The order of these members matters. tool_ is built from the path of tmp_, and path_ from the
  // folder of tool_; destruction runs the other way, so path_ goes before the directory it points
  // into.
  testing::TempDir tmp_;
  testing::FakeControlTool tool_;
  testing::ScopedPathPrefix path_;
  std::unique_ptr<ServiceManager> manager_;
  std::ostringstream out_;
};

TEST_P(RunTest, UsageAndUnknownCommands) {
  EXPECT_EQ(Run({}).message(),
            "usage: plovex-print-agent-service service "
            "<install|uninstall|start|stop|restart|status>");
  // Commands match by exact case, and a leading "--" is not dropped. In the last row the command
  // holds a real tab, while the raw string expects a backslash and a "t": the message must show
  // control characters escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"Install", R"(unknown service command "Install")"},
      {"STATUS", R"(unknown service command "STATUS")"},
      {"--install", R"(unknown service command "--install")"},
      {"", R"(unknown service command "")"},
      {"st\tatus", R"(unknown service command "st\tatus")"},
  };
  // A valid "install" follows the bad word, so a parser that searched all the words for a command
  // would install something and fail the two checks below.
  for (const auto& [command, want] : cases) {
    EXPECT_EQ(Run({command, "install"}).message(), want);
  }
  EXPECT_TRUE(tool_.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(manager_->DefinitionPath()));
}

TEST_P(RunTest, InstallIgnoresFurtherWordsAndFailsTheSecondTime) {
  ASSERT_TRUE(Run({"install", "now", "please"}).ok());
  std::string first = testing::ReadAll(manager_->DefinitionPath());
  ASSERT_FALSE(first.empty());

  Status again = Run({"install"});
  EXPECT_EQ(again.message(), "Failed to install Plovex Print Agent: " + manager_->DefinitionPath() +
                                 " already exists");
  EXPECT_EQ(again.code(), Code::kAlreadyExists);
  // The refused install must leave the first definition as it was, not rewrite or remove it.
  EXPECT_EQ(testing::ReadAll(manager_->DefinitionPath()), first);
}

TEST_P(RunTest, RestartIgnoresAFailingStop) {
  ASSERT_TRUE(Run({"install"}).ok());
  // From here on the fake's stop exits with status 3, as for a service that is not loaded; restart
  // must still go on to start.
  tool_.Answer(GetParam().stop_verb, "not loaded\n", 3);
  EXPECT_TRUE(Run({"restart"}).ok());
  std::vector<std::string> verbs = Verbs();
  // Looks at the last two verbs because install may have made calls of its own before them, such
  // as daemon-reload for systemctl.
  ASSERT_GE(verbs.size(), 2u);
  EXPECT_EQ(verbs[verbs.size() - 2], GetParam().stop_verb);
  EXPECT_EQ(verbs.back(), GetParam().start_verb);

  // Now stop and start both fail. The error must speak of the start, since that is the step whose
  // failure counts.
  tool_.Answer(GetParam().start_verb, "boom\n", 4);
  Status s = Run({"restart"});
  EXPECT_EQ(s.message().rfind("Failed to start Plovex Print Agent: ", 0), 0u) << s.message();
  EXPECT_NE(s.message().find("exit status 4: boom"), std::string::npos) << s.message();
}

TEST_P(RunTest, StatusNumbers) {
  EXPECT_EQ(Run({"status"}).message(), "the service is not installed");
  EXPECT_EQ(out_.str(), "");
  ASSERT_TRUE(Run({"install"}).ok());
  // No answer was set for the query yet, so the definition exists but no process id is reported:
  // state 2, stopped.
  EXPECT_TRUE(Run({"status"}).ok());
  EXPECT_EQ(out_.str(), "2\n");
  // With process id 55 in the answer the same command prints 1. The extra word after "status"
  // changes nothing.
  tool_.Answer(GetParam().running_verb, GetParam().running_answer, 0);
  EXPECT_TRUE(Run({"status", "extra"}).ok());
  EXPECT_EQ(out_.str(), "1\n");
}

TEST_P(RunTest, ControlOfAMissingServiceNamesTheAction) {
  for (const char* action : {"start", "stop", "uninstall"}) {
    EXPECT_EQ(Run({action}).message(), std::string("Failed to ") + action +
                                           " Plovex Print Agent: the service is not installed");
  }
  // The check for the definition file comes before the tool is used, even for uninstall, which
  // would otherwise begin with a stop.
  EXPECT_TRUE(tool_.Calls().empty());
}

// Names the cases after the tool, as in BackEnds/RunTest.StatusNumbers/systemctl.
INSTANTIATE_TEST_SUITE_P(BackEnds, RunTest, ::testing::ValuesIn(kBackEnds),
                         [](const auto& info) { return std::string(info.param.tool); });

// Run with the back end of this platform, built from $HOME and the test binary.
TEST(RunFactoryTest, UsesTheHomeDirectoryAndChecksUsageFirst) {
  testing::TempDir tmp;
#if defined(__APPLE__)
  testing::FakeControlTool tool(tmp.path(), "launchctl");
#else
  testing::FakeControlTool tool(tmp.path(), "systemctl");
#endif
  testing::ScopedPathPrefix path(tool.bin_dir());
  const char* old_home = std::getenv("HOME");
  // Copied because the environment calls below may invalidate the pointer from getenv. Later
  // old_home serves just to tell whether HOME was set.
  std::string saved = old_home != nullptr ? old_home : "";
  std::ostringstream out;

  // Without HOME no manager can be built, so getting the usage text for an empty command shows
  // that the words are checked first. "status" is a valid word, and there the missing HOME comes
  // to light.
  unsetenv("HOME");
  EXPECT_EQ(platform::Run({}, out).message(), kServiceUsage);
  EXPECT_EQ(platform::Run({"status"}, out).message(), "$HOME is not defined");

  setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(platform::Run({"status"}, out).message(), "the service is not installed");
  EXPECT_TRUE(platform::Run({"install"}, out).ok());
  // A second manager built under the same HOME finds the definition that the install above wrote.
  Result<std::unique_ptr<ServiceManager>> manager = NewServiceManager();
  ASSERT_TRUE(manager.ok());
  std::string definition = testing::ReadAll((*manager)->DefinitionPath());
  EXPECT_TRUE(HasPrefix((*manager)->DefinitionPath(), tmp.path() + "/"));
  Result<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.ok());
  EXPECT_NE(definition.find(*self), std::string::npos) << definition;

  // An unset HOME is put back as unset, not as an empty string, which later code could treat
  // differently.
  if (old_home != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// ---- RunManaged ----

class RunManagedTest : public ::testing::TestWithParam<int> {};

TEST_P(RunManagedTest, SignalStopsTheServerAndReturnsStopsResult) {
  const int sig = GetParam();
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread::id start_thread, stop_thread;

  Status result = RunManaged(
      [&] {
        start_thread = std::this_thread::get_id();
        kill(getpid(), sig);  // as the service manager would
        // Blocks like a serving server until stop has run. RunManaged must therefore call stop
        // while start is still busy, or this test would hang.
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stopped; });  // serving until shut down
        return Status::Error("http: Server closed", Code::kServerClosed);
      },
      [&] {
        stop_thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
        cv.notify_all();
        // Differs from the result of start, so the message checked below tells which of the two
        // RunManaged returned.
        return Status::Error("context deadline exceeded", Code::kDeadlineExceeded);
      });

  EXPECT_EQ(result.message(), "context deadline exceeded");
  // Stop runs on the thread that called RunManaged, start on another one.
  EXPECT_EQ(stop_thread, std::this_thread::get_id());
  EXPECT_NE(start_thread, std::this_thread::get_id());
  // The previous (default) handler is back.
  struct sigaction current {};
  // With a null new action, sigaction changes nothing and reports the handler now in place.
  sigaction(sig, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST_P(RunManagedTest, FailedStartStillWaitsForTheSignal) {
  std::mutex mu;
  std::condition_variable cv;
  bool start_returned = false;
  std::atomic<bool> signalled{false};
  // Sends the signal only once start is about to return its error, so a run that treated the
  // failed start as the end would be caught.
  std::thread signaller([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return start_returned; });
    // Set before the signal is sent, so a stop caused by that signal is certain to see true.
    signalled = true;
    kill(getpid(), GetParam());
  });

  Status result = RunManaged(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        start_returned = true;
        cv.notify_all();
        return Status::Error("listen tcp 127.0.0.1:9419: bind: address already in use");
      },
      [&] {
        EXPECT_TRUE(signalled.load()) << "stop ran before the signal";
        return Status::OK();
      });
  signaller.join();
  // The result of stop is what counts: its OK replaces the bind error from start.
  EXPECT_TRUE(result.ok()) << result.message();
}

TEST_P(RunManagedTest, SignalBeforeRunManagedIsHeldForIt) {
  sigset_t before;
  // With a null set this just reads the current mask, which the end of the test puts back for the
  // tests that follow.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  HoldTerminationSignals();
  // Arrives before any handler exists: without the hold it would end this process.
  pthread_kill(pthread_self(), GetParam());
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Neither callback sends a signal here, so the held one is the sole cause for stop to run; if it
  // were lost, start would wait for ever.
  Status result = RunManaged(
      [&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stopped; });
        return Status::Error("http: Server closed", Code::kServerClosed);
      },
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
        cv.notify_all();
        return Status::OK();
      });
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(stopped);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The thread sanitizer takes every signal first and hands it on only when the thread
// it landed on reaches one of its interceptions: a signal that lands on the thread
// sleeping for a minute waits for that minute, so the default action's timing is the
// sanitizer's, not the program's.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsDeferred = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports the sanitizer through __has_feature. The test is nested because a compiler without
// that macro could not parse the call in the same #elif.
constexpr bool kSignalsDeferred = true;
#else
constexpr bool kSignalsDeferred = false;
#endif
#else
constexpr bool kSignalsDeferred = false;
#endif

TEST_P(RunManagedTest, SecondSignalEndsAForegroundRunAtOnce) {
  if (kSignalsDeferred) GTEST_SKIP() << "the thread sanitizer defers signals";
  // RunManaged starts threads, so the death test uses the style that runs the test program afresh
  // in the child instead of continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int sig = GetParam();
  // The stop would take a minute; the second signal does not wait for it.
  auto run = [sig](SecondSignal second) {
    RunManaged(
        [sig] {
          kill(getpid(), sig);
          std::this_thread::sleep_for(std::chrono::minutes(1));
          return Status::OK();
        },
        [sig] {
          // The second signal, sent while stop is under way. It should end the process here; the
          // 300 ms leave it time to arrive.
          kill(getpid(), sig);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return Status::Error("slow stop");
        },
        second)
        .IgnoreError();
    // Reached only if the process outlived the second signal. Exit code 0 then fails the check
    // below, which wants death by the signal itself.
    std::exit(0);
  };
  EXPECT_EXIT(run(SecondSignal::kEndsAtOnce), ::testing::KilledBySignal(sig), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, RunManagedTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
}  // namespace plovex::platform
