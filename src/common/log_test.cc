/*
 * Drives the process-wide logger through real files in a temporary directory and checks the bytes
 * that reach the log files and a redirected standard error. The fixture resets the logger before
 * and after a test, since its open file and its choice of UTC or local time would otherwise carry
 * over. Closing the log also writes pending repeat summaries, so where a test reads the file
 * relative to the close matters. Expected sizes follow from the line layout: a 19-character stamp
 * and a space before the message, a newline after it.
 */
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
  // Each thread repeats one text 50 times, which a nonzero window would fold into a summary.
  every_line.repeat_window = {};
  Result<std::function<void()>> close_log = SetupLogging(dir_, every_line);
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
  // The back-reference demands 3000 equal letters, so a piece of another thread's line breaks the
  // match. The 400 lines of 3021 bytes stay below the default bound, so they all land in one file.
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

TEST_F(LogTest, RotatesBySizeWhileRunning) {
  Limits limits;
  limits.file_bytes = 4000;
  limits.repeat_window = {};
  // 3991 bytes are under the bound, so setup keeps the file. The first 61-byte line brings it to
  // 4052, and the second one rotates it.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/agent.log", std::string(3990, 'o') + "\n").ok());
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  for (int i = 0; i < 1000; ++i) Printf("line {:04} {}", i, std::string(30, 'z'));
  (*close_log)();
  const std::string log = dir_ + "/agent.log";
  for (const std::string& path : {log, log + ".1", log + ".2"}) {
    ASSERT_TRUE(FileExists(path)) << path;
    // A file started empty takes 66 lines: 65 make 3965 bytes, still within 4000, and the next
    // makes 4026.
    EXPECT_LE(fs::file_size(path), 4000u + 60u) << path;  // the bound and one line
    EXPECT_GT(fs::file_size(path), 0u) << path;
  }
  EXPECT_FALSE(FileExists(log + ".3"));
  std::string current = Read(log);
  EXPECT_NE(current.find(" line 0999 "), std::string::npos);
  EXPECT_EQ(current.find('o'), std::string::npos);  // the old content left long ago
  // Nothing lost across the last rotation: .1 ends where agent.log starts.
  std::string older = Read(log + ".1");
  // " line " is six characters long, so the four digits start right after it.
  int last_older = std::stoi(older.substr(older.rfind(" line ") + 6, 4));
  int first_current = std::stoi(current.substr(current.find(" line ") + 6, 4));
  EXPECT_EQ(first_current, last_older + 1);
}

TEST_F(LogTest, LineKindLeavesOutWordsWithDigits) {
  struct Case {
    const char* message;
    const char* kind;
  } cases[] = {
      {"halvane pull: claim failed (12 in a row): HTTP 503",
       "halvane pull: claim failed (# in a row): HTTP #"},
      {"job 3f2a-77 failed on Front Desk: connect 127.0.0.1:9100: refused",
       "job # failed on Front Desk: connect #:#: refused"},
      {"no digits here", "no digits here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LineKind(c.message), c.kind) << c.message;
}

// A failing loop logging thousands of lines of one kind, with a short size bound:
// the file stays small, other lines still appear, and the left-out lines are
// counted in a summary.
TEST_F(LogTest, RepeatedLinesAreFoldedIntoASummary) {
  Limits limits;
  limits.file_bytes = 8192;
  // An hour cannot pass during the test, so the summaries come from the close.
  limits.repeat_window = std::chrono::hours(1);
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  for (int i = 1; i <= 20000; ++i) {
    Printf("halvane pull: claim failed ({} in a row): HTTP 503", i);
    if (i % 5000 == 0) Printf("job j{} failed on Front Desk: media-empty", i);
  }
  Line("pairing added: client shop-1");
  (*close_log)();
  const std::string log = dir_ + "/agent.log";
  // Left-out lines add nothing to the file size, so 20000 calls do not reach the bound.
  EXPECT_FALSE(FileExists(log + ".1"));
  EXPECT_LE(fs::file_size(log), 8192u);
  std::string text = Read(log);
  EXPECT_NE(text.find(" halvane pull: claim failed (1 in a row): HTTP 503\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" halvane pull: claim failed (20000 in a row): HTTP 503 \u2026 repeated "
                      "19999 times\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" job j5000 failed on Front Desk: media-empty\n"), std::string::npos);
  // Four such lines were logged, at 5000, 10000, 15000 and 20000; the first was written and three
  // were counted.
  EXPECT_NE(text.find(" job j20000 failed on Front Desk: media-empty \u2026 repeated 3 times\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" pairing added: client shop-1\n"), std::string::npos);
  // Two first lines, the pairing line and two summaries.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
}

TEST_F(LogTest, ASummaryComesWhenTheWindowHasPassed) {
  Limits limits;
  limits.repeat_window = std::chrono::seconds(1);
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  Line("retry 1");
  Line("retry 2");
  Line("retry 3");
  Line("retry 4");
  // The window is measured on the steady clock: once this much has passed, it is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Line("retry 5");  // writes the summary of the window, then opens a new one
  // The single left-out line of its window, so it later appears as it is, without a count.
  Line("retry 6");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Line("other");  // another kind also closes the ended windows
  std::string text = Read(dir_ + "/agent.log");
  std::regex expected(R"(\S+ \S+ retry 1\n\S+ \S+ retry 4 )"
                      "\u2026"
                      R"( repeated 3 times\n\S+ \S+ retry 5\n\S+ \S+ retry 6\n\S+ \S+ other\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  (*close_log)();
  EXPECT_EQ(Read(dir_ + "/agent.log"), text);  // nothing left to summarise
}

TEST_F(LogTest, TailLinesSpansTheRotatedFile) {
  EXPECT_TRUE(TailLines(10).empty());
  Limits limits;
  limits.file_bytes = 2000;
  limits.repeat_window = {};
  Result<std::function<void()>> close_log = SetupLogging(dir_, limits);
  ASSERT_TRUE(close_log.ok());
  // Lines are 30 bytes, so 67 of them (2010 bytes) pass the bound and the other 63 go to a new
  // file. A tail of 100 therefore needs 37 lines from agent.log.1 and starts at entry 30.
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
