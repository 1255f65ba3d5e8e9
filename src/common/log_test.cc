#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/file_util.h"
#include "common/time_format.h"
#include "testing/eventually.h"

namespace plovex::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plovex-log-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, not a temporary or a
    // literal.
    dir_ = ::mkdtemp(tmpl.data());
    stderr_path_ = dir_ + "/stderr";
    stderr_fd_ = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ResetForTesting();
    SetStderrForTesting(stderr_fd_);
  }
  void TearDown() override {
    // The redirect ends before the descriptor is closed; otherwise the logger would keep a number
    // that a later open could reuse.
    SetStderrForTesting(-1);
    // Closes the log file even when a failed ASSERT left the test before its own close call.
    ResetForTesting();
    ::close(stderr_fd_);
    fs::remove_all(dir_);
  }
  // An unreadable file gives a marker text, so a comparison fails with a visible value.
  std::string Read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

  std::string dir_;
  std::string stderr_path_;
  int stderr_fd_ = -1;
};

// Both texts a line may carry when written between `before` and now.
bool TimeMatches(const std::string& line, SystemTime before, bool utc) {
  // The stamp of the first line in `line`; later lines of a longer text are not looked at.
  std::string stamp = line.substr(0, 19);
  return stamp == FormatLogTime(before, utc) ||
         stamp == FormatLogTime(std::chrono::system_clock::now(), utc);
}

TEST_F(LogTest, LocalTimeBeforeSetupThenUtcInBothOutputs) {
  // POSIX counts offsets west of Greenwich, so -5:30 means UTC+05:30. With a zone that differs
  // from UTC, a stamp in the wrong one cannot pass on a machine that itself runs on UTC.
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
  // Standard error holds the early line plus the same bytes as the file, so both outputs got one
  // identical stamp per line.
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

// At exactly 5242880 bytes the file stays; one byte more rotates it. The last three cases differ
// in which older files exist, so a missing .1 or .2 must not stop the remaining renames.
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
    // `n` is already advanced when a check prints it: a failure in case0 shows 1.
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
      // 22 bytes are the stamp (19), a space, "x" and a newline. The file is not yet over the
      // bound when "x" is written, so that write does not rotate either.
      EXPECT_EQ(current.size(), static_cast<size_t>(c.size) + 22) << n;
      EXPECT_EQ(Read(log + ".1"), "one");
      EXPECT_EQ(Read(log + ".2"), "two");
      continue;
    }
    EXPECT_EQ(current.size(), 22u) << n;  // the one new line
    EXPECT_EQ(fs::file_size(log + ".1"), static_cast<uintmax_t>(c.size));
    if (c.old1) {
      // The old .1 has moved up, replacing "two" where a .2 existed.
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
  // The error names the path component that could not be made, not the full path asked for.
  EXPECT_EQ(r.status().message(), "mkdir " + dir_ + "/file: not a directory");

  ASSERT_EQ(::mkdir((dir_ + "/d").c_str(), 0700), 0);
  // A directory in place of the log file lets the directory step succeed and makes the open fail.
  ASSERT_EQ(::mkdir((dir_ + "/d/agent.log").c_str(), 0700), 0);
  r = SetupLogging(dir_ + "/d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "open log: open " + dir_ + "/d/agent.log: is a directory");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  Limits every_line;
  every_line.lines_per_window = 0;
  Result<std::function<void()>> close_log = SetupLogging(dir_, every_line);
  ASSERT_TRUE(close_log.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Printf("{:0>3000}", t);  // 2999 zeros and the digit
    });
  }
  for (auto& th : threads) th.join();
  (*close_log)();
  std::string file = Read(dir_ + "/agent.log");
  std::regex line_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 0{2999}[0-7])");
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

TEST_F(LogTest, RotatesBySizeWhileRunning) {
  Limits limits;
  limits.file_bytes = 4000;
  limits.lines_per_window = 0;
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/agent.log", std::string(3990, 'o') + "\n").ok());
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  for (int i = 0; i < 1000; ++i) Printf("line {:04} {}", i, std::string(30, 'z'));
  (*close_log)();
  const std::string log = dir_ + "/agent.log";
  for (const std::string& path : {log, log + ".1", log + ".2"}) {
    ASSERT_TRUE(FileExists(path)) << path;
    EXPECT_LE(fs::file_size(path), 4000u + 60u) << path;  // the bound and one line
    EXPECT_GT(fs::file_size(path), 0u) << path;
  }
  EXPECT_FALSE(FileExists(log + ".3"));
  std::string current = Read(log);
  EXPECT_NE(current.find(" line 0999 "), std::string::npos);
  EXPECT_EQ(current.find('o'), std::string::npos);  // the old content left long ago
  // Nothing lost across the last rotation: .1 ends where agent.log starts.
  std::string older = Read(log + ".1");
  int last_older = std::stoi(older.substr(older.rfind(" line ") + 6, 4));
  int first_current = std::stoi(current.substr(current.find(" line ") + 6, 4));
  EXPECT_EQ(first_current, last_older + 1);
}

// A flood of one call site through the logger: its first lines and the lines of other
// sites are written at once; the summary comes when the window ends, with no further
// line to carry it.
TEST_F(LogTest, ASummaryIsWrittenWhenTheFloodsWindowEnds) {
  Limits limits;
  limits.lines_per_window = 3;
  limits.window = std::chrono::milliseconds(300);
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  const std::string log = dir_ + "/agent.log";
  for (int i = 1; i <= 10; ++i) Printf("retry {}", i);
  Printf("tenant URL set to {}", "http://127.0.0.1:18801");
  // Written when Printf returns, whatever the flood.
  EXPECT_NE(Read(log).find(" tenant URL set to http://127.0.0.1:18801\n"), std::string::npos);
  ASSERT_TRUE(testing::Eventually([&] { return Read(log).find("left out") != std::string::npos; }));
  const std::string text = Read(log);
  // Under load the ten lines may span more than one window: every one is either
  // written or counted in a summary, and the first three are written.
  int written = 0;
  for (int i = 1; i <= 10; ++i)
    written += text.find(fmt::format(" retry {}\n", i)) != std::string::npos;
  int64_t left_out = 0;
  std::regex summary(R"(left out (\d+) lines? like "retry \{\}" (between|at) )");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), summary);
       it != std::sregex_iterator(); ++it) {
    left_out += std::stoll((*it)[1]);
  }
  EXPECT_EQ(written + left_out, 10) << text;
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(text.find(fmt::format(" retry {}\n", i)), std::string::npos);
  (*close_log)();
  EXPECT_EQ(Read(log), text);  // nothing left to summarise
}

// Flagged call sites are written in full beside a limited one; the limited one's
// summary comes at close at the latest.
TEST_F(LogTest, FlaggedCallSitesAreNeverLimited) {
  Limits limits;
  limits.window = std::chrono::hours(1);
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  for (int i = 0; i < 50; ++i) {
    Printf(kNeverLimited, "paired: client shop-{} ({})", i, "https://shop.example");
    Printf("halvane pull: claimed {} job(s)", i);
  }
  (*close_log)();
  const std::string text = Read(dir_ + "/agent.log");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" paired: client shop-"), 50u);
  EXPECT_EQ(count(" halvane pull: claimed "), 10u);
  EXPECT_EQ(count(" left out 40 lines like \"halvane pull: claimed {} job(s)\" between "), 1u)
      << text;
}

TEST_F(LogTest, OutsideTextsAreBoundedInALine) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string cut = "\u2026";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"printer 192.168.1.50:9100\tFront Desk", "printer 192.168.1.50:9100\tFront Desk"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + cut},
      {std::string(198, 'a') + euro, std::string(198, 'a') + cut},  // never half a sign
      {std::string(197, 'a') + euro + "b", std::string(197, 'a') + euro + cut},
      {"bad\nforged 2026/11/14 08:00:00 paired: client x\r",
       "bad\\nforged 2026/11/14 08:00:00 "
       "paired: client x\\r"},
      {"\x1b[31mred\x7f \xC3", "\xEF\xBF\xBD[31mred\xEF\xBF\xBD \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(BoundText(c.in), c.want) << c.in;

  // Through a line: each text argument is bounded, numbers and the format text are not.
  Printf("tenant said: {} ({} bytes, {})", std::string(1000, 'y'), 1000, "claim rejected");
  EXPECT_NE(
      Read(stderr_path_)
          .find(" tenant said: " + std::string(200, 'y') + cut + " (1000 bytes, claim rejected)\n"),
      std::string::npos);
}

TEST_F(LogTest, TailLinesSpansTheRotatedFile) {
  EXPECT_TRUE(TailLines(10).empty());
  Limits limits;
  limits.file_bytes = 2000;
  limits.lines_per_window = 0;
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  for (int i = 0; i < 130; ++i) Printf("entry {:03}", i);
  ASSERT_TRUE(FileExists(dir_ + "/agent.log.1"));
  std::vector<std::string> tail = TailLines(100);
  ASSERT_EQ(tail.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(tail[size_t(i)].substr(20), fmt::format("entry {:03}", 30 + i)) << tail[size_t(i)];
  }
  EXPECT_EQ(TailLines(5).back().substr(20), "entry 129");
  (*close_log)();
}

TEST_F(LogTest, FatalExitsWithStatusOne) {
  // Fatal ends the process, so it runs in a child that shares the redirected descriptor; the
  // parent then finds the line in the file.
  EXPECT_EXIT(Fatal("fatal problem"), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(Read(stderr_path_).find(" fatal problem\n"), std::string::npos);
}

}  // namespace
}  // namespace plovex::log
