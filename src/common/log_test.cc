#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/file_util.h"
#include "common/time_format.h"

namespace plovex::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plovex-log-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    stderr_path_ = dir_ + "/stderr";
    stderr_fd_ = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ResetForTesting();
    SetStderrForTesting(stderr_fd_);
  }
  void TearDown() override {
    SetStderrForTesting(-1);
    ResetForTesting();
    ::close(stderr_fd_);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

  std::string dir_;
  std::string stderr_path_;
  int stderr_fd_ = -1;
};

// Both texts a line may carry when written between `before` and now.
bool TimeMatches(const std::string& line, SystemTime before, bool utc) {
  std::string stamp = line.substr(0, 19);
  return stamp == FormatLogTime(before, utc) ||
         stamp == FormatLogTime(std::chrono::system_clock::now(), utc);
}

TEST_F(LogTest, LocalTimeBeforeSetupThenUtcInBothOutputs) {
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  auto before = std::chrono::system_clock::now();
  Line("before setup");
  std::string early = Read(stderr_path_);
  EXPECT_TRUE(
      std::regex_match(early, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d before setup\n)")))
      << early;
  EXPECT_TRUE(TimeMatches(early, before, /*utc=*/false)) << early;

  Result<std::function<void()>> close_log = SetupLogging(dir_ + "/data");
  ASSERT_TRUE(close_log.ok()) << close_log.status().message();
  before = std::chrono::system_clock::now();
  Line("hello world");
  Printf("with newline {}\n", 42);
  std::string file = Read(dir_ + "/data/agent.log");
  EXPECT_TRUE(
      std::regex_match(file, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello world\n)"
                                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d with newline 42\n)")))
      << file;
  EXPECT_TRUE(TimeMatches(file, before, /*utc=*/true)) << file;
  EXPECT_EQ(Read(stderr_path_), early + file);
  (*close_log)();
  unsetenv("TZ");
  tzset();

  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat((dir_ + "/data/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, RotatesOnlyWhenStrictlyLarger) {
  struct Case {
    long long size;
    bool old1, old2;
    bool rotated;
  } cases[] = {
      {kRotateBytes, true, true, false},
      {kRotateBytes + 1, false, false, true},
      {kRotateBytes + 1, true, false, true},
      {kRotateBytes + 1, true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = dir_ + "/case" + std::to_string(n++);
    std::string log = dir + "/agent.log";
    ASSERT_TRUE(MakeDirs(dir).ok());
    ASSERT_TRUE(WriteFileAtomic(log, std::string(static_cast<size_t>(c.size), 'a')).ok());
    if (c.old1) {
      ASSERT_TRUE(WriteFileAtomic(log + ".1", "one").ok());
    }
    if (c.old2) {
      ASSERT_TRUE(WriteFileAtomic(log + ".2", "two").ok());
    }

    Result<std::function<void()>> close_log = SetupLogging(dir);
    ASSERT_TRUE(close_log.ok());
    Line("x");
    (*close_log)();
    std::string current = Read(log);
    if (!c.rotated) {
      EXPECT_EQ(current.size(), static_cast<size_t>(c.size) + 22) << n;
      EXPECT_EQ(Read(log + ".1"), "one");
      EXPECT_EQ(Read(log + ".2"), "two");
      continue;
    }
    EXPECT_EQ(current.size(), 22u) << n;  // the one new line
    EXPECT_EQ(fs::file_size(log + ".1"), static_cast<uintmax_t>(c.size));
    if (c.old1) {
      EXPECT_EQ(Read(log + ".2"), "one");
    } else {
      EXPECT_FALSE(FileExists(log + ".2"));
    }
  }
}

TEST_F(LogTest, SetupErrors) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x").ok());
  Result<std::function<void()>> r = SetupLogging(dir_ + "/file/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "mkdir " + dir_ + "/file: not a directory");

  ASSERT_EQ(::mkdir((dir_ + "/d").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/d/agent.log").c_str(), 0700), 0);
  r = SetupLogging(dir_ + "/d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "open log: open " + dir_ + "/d/agent.log: is a directory");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  Result<std::function<void()>> close_log = SetupLogging(dir_);
  ASSERT_TRUE(close_log.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) Line(body);
    });
  }
  for (auto& th : threads) th.join();
  (*close_log)();
  std::string file = Read(dir_ + "/agent.log");
  std::regex line_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([a-h])\1{2999})");
  int lines = 0;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(file.substr(start, end - start), line_re)) << lines;
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400);
}

TEST_F(LogTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("fatal problem"), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(Read(stderr_path_).find(" fatal problem\n"), std::string::npos);
}

}  // namespace
}  // namespace plovex::log
