/*
 * Checks the lock against a second holder in the same process, against a forked process and
 * against a directory that does not exist, each with a real lock file in the file system.
 */
#include "menubar/instance_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace plovex::menubar {
namespace {

TEST(InstanceLockTest, SecondHolderRefusedUntilFirstEnds) {
  testing::TempDir dir;
  auto first = InstanceLock::Acquire(dir.path());
  ASSERT_TRUE(first.ok()) << first.status().message();
  // flock belongs to the open file description, so a second open conflicts even inside one
  // process.
  auto second = InstanceLock::Acquire(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.status().Is(Code::kAlreadyExists));
  { InstanceLock gone = std::move(*first); }
  // The lock was moved into an object whose scope has ended, which closed the descriptor; the
  // moved-from object holds -1.
  EXPECT_TRUE(InstanceLock::Acquire(dir.path()).ok());
}

TEST(InstanceLockTest, OtherProcessIsRefusedAndChildrenDoNotInherit) {
  testing::TempDir dir;
  auto lock = InstanceLock::Acquire(dir.path());
  ASSERT_TRUE(lock.ok());
  pid_t pid = fork();
  if (pid == 0) {
    auto other = InstanceLock::Acquire(dir.path());
    // _exit keeps the child from running the parent's destructors and test reporting; the exit
    // status carries the result.
    _exit(!other.ok() && other.status().Is(Code::kAlreadyExists) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A program started by the holder (as the agent is) must not keep the lock alive.
  std::string probe =
      "exec 9<>'" + dir.path() +
      "/plovex-print-agent.lock'; ls -l /proc/$$/fd | grep -c plovex-print-agent.lock";
  // The shell opens the file as its own descriptor 9, so a count of 2 would reveal an inherited
  // one.
  FILE* p = popen(probe.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[16] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(buf), "1\n") << "only the shell's own fd 9 may name the lock file";
}

TEST(InstanceLockTest, UnusableDirectoryIsAnError) {
  auto lock = InstanceLock::Acquire("/nonexistent-dir-for-test");
  ASSERT_FALSE(lock.ok());
  EXPECT_FALSE(lock.status().Is(Code::kAlreadyExists));
  EXPECT_EQ(lock.status().message(),
            "open /nonexistent-dir-for-test/plovex-print-agent.lock: no such file or directory");
}

}  // namespace
}  // namespace plovex::menubar
