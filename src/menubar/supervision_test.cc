/*
 * Checks the supervision rules, mostly as tables of inputs and expected results. The start, poll,
 * environment and address tests need nothing from the system, and the folder test overrides
 * environment variables through ScopedEnv. The ownership test is the exception: it opens real
 * loopback sockets and forks a child under another user, so its second half runs only as root.
 */
#include "menubar/supervision.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/socket_owner.h"

#include "testing/scoped_env.h"

namespace plovex::menubar {
namespace {

// A listener on 127.0.0.1 of our own is trusted; one of another user (a child that
// became "nobody") is not; a port nobody listens on is left to the poll.
TEST(SupervisionTest, TrustAgentListenerByOwner) {
  // Where the owner cannot be told, TrustAgentListener answers true, and the expectation for the
  // foreign port could not hold.
  if (!net::kSocketOwnerKnown) GTEST_SKIP() << "socket owners are not known here";
  // The zeroed address leaves the port at 0, so the system picks a free one; getsockname then
  // reads it back in network byte order. Gives {-1, 0} on failure.
  auto listen_any_port = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return std::pair<int, int>{-1, 0};
    }
    return std::pair<int, int>{fd, ntohs(a.sin_port)};
  };
  auto [own_fd, own_port] = listen_any_port();
  ASSERT_GE(own_fd, 0);
  EXPECT_TRUE(TrustAgentListener(own_port));
  close(own_fd);
  EXPECT_TRUE(TrustAgentListener(own_port));  // nothing listens

  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // `sync` carries the child's port number to the parent. Nothing is written to `done`: closing
  // its write end is the signal for the child to exit.
  int sync[2], done[2];
  ASSERT_EQ(pipe(sync), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(sync[0]);
    // The child must drop its own copy of this write end, or its read on `done` would never see
    // end of file.
    close(done[1]);
    // The group changes first, because after setuid the process no longer has the right to change
    // it. _exit leaves without running the exit handlers inherited from the test process.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto [fd, port] = listen_any_port();
    if (fd < 0 || write(sync[1], &port, sizeof port) != sizeof port) _exit(4);
    char c;
    // Keeps the listener open while the parent asks for its owner; the loop ends when the parent
    // closes `done`.
    while (read(done[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // Without this, a child that exits early with 3 or 4 would leave the parent blocked in the read
  // below instead of getting end of file.
  close(sync[1]);
  close(done[0]);
  int foreign_port = 0;
  ASSERT_EQ(read(sync[0], &foreign_port, sizeof foreign_port),
            static_cast<ssize_t>(sizeof foreign_port));
  EXPECT_FALSE(TrustAgentListener(foreign_port));
  // Has to come before waitpid, or parent and child would wait for each other.
  close(done[1]);
  close(sync[0]);
  waitpid(pid, nullptr, 0);
}

// Calls with two arguments use the default, no other agent answering.
TEST(SupervisionTest, DecideStart) {
  EXPECT_EQ(DecideStart(true, true), StartStep::kAlreadyRunning);
  EXPECT_EQ(DecideStart(true, false), StartStep::kAlreadyRunning);
  EXPECT_EQ(DecideStart(false, false), StartStep::kExecutableMissing);
  EXPECT_EQ(DecideStart(false, true), StartStep::kLaunch);
  // Another agent holds the port: never a second one; the own process still counts first.
  EXPECT_EQ(DecideStart(false, true, true), StartStep::kOtherAgentAnswers);
  EXPECT_EQ(DecideStart(false, false, true), StartStep::kOtherAgentAnswers);
  EXPECT_EQ(DecideStart(true, true, true), StartStep::kAlreadyRunning);
  EXPECT_EQ(DecideStart(false, true, false), StartStep::kLaunch);
}

// The counter shows that the owner check is not just ignored but not called. In the row {true,
// true, false} the own process decides although the check would have said no.
TEST(SupervisionTest, ClassifyPollAsksForTheOwnerOnlyForAnAgentItDidNotStart) {
  struct {
    bool answered, own_running, same_user;
    PollSource want;
    int owner_checks;
  } cases[] = {
      {false, false, true, PollSource::kNone, 0},
      {false, true, true, PollSource::kNone, 0},
      {true, true, false, PollSource::kOwn, 0},
      {true, false, true, PollSource::kSameUser, 1},
      {true, false, false, PollSource::kOtherUser, 1},
  };
  for (const auto& c : cases) {
    int checks = 0;
    auto owner = [&] {
      ++checks;
      return c.same_user;
    };
    EXPECT_EQ(ClassifyPoll(c.answered, c.own_running, owner), c.want)
        << c.answered << c.own_running << c.same_user;
    EXPECT_EQ(checks, c.owner_checks);
  }
}

// "TMPDIRX=keep" must survive, which shows that the match includes the "=" sign. With two TMPDIR
// entries the first is replaced in place and the second disappears.
TEST(SupervisionTest, AgentEnvironmentSetsTmpdir) {
  struct {
    std::vector<std::string> app;
    std::vector<std::string> want;
  } cases[] = {
      {{"HOME=/h", "PATH=/bin"}, {"HOME=/h", "PATH=/bin", "TMPDIR=/tmp/u"}},
      {{"TMPDIR=/old", "HOME=/h"}, {"TMPDIR=/tmp/u", "HOME=/h"}},
      {{"TMPDIR=/a", "X=1", "TMPDIR=/b"}, {"TMPDIR=/tmp/u", "X=1"}},
      {{"TMPDIRX=keep"}, {"TMPDIRX=keep", "TMPDIR=/tmp/u"}},
      {{}, {"TMPDIR=/tmp/u"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentEnvironment(c.app, "/tmp/u"), c.want);
}

// Only the port is taken from the listen address, so "[::1]:9500" still gives 127.0.0.1. A missing
// port, a service name, 0, 65536 and "95x" all fall back to 9419.
TEST(SupervisionTest, AgentBaseUrl) {
  struct {
    const char* listen;
    const char* want;
  } cases[] = {
      {nullptr, "http://127.0.0.1:9419/"},        {"", "http://127.0.0.1:9419/"},
      {"0.0.0.0:9419", "http://127.0.0.1:9419/"}, {"127.0.0.1:18080", "http://127.0.0.1:18080/"},
      {"[::1]:9500", "http://127.0.0.1:9500/"},   {":9501", "http://127.0.0.1:9501/"},
      {"0.0.0.0", "http://127.0.0.1:9419/"},      {"0.0.0.0:http", "http://127.0.0.1:9419/"},
      {"0.0.0.0:0", "http://127.0.0.1:9419/"},    {"0.0.0.0:65536", "http://127.0.0.1:9419/"},
      {"0.0.0.0:95x", "http://127.0.0.1:9419/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentBaseUrl(c.listen), c.want) << (c.listen ? c.listen : "(null)");
  }
}

TEST(SupervisionTest, AgentDataFolderFollowsConfigDir) {
  testing::ScopedEnv home("HOME", "/home/u");
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
#ifdef __APPLE__
    EXPECT_EQ(*AgentDataFolder(), "/home/u/Library/Application Support/Plovex/PrintAgent");
#else
    EXPECT_EQ(*AgentDataFolder(), "/home/u/.config/Plovex/PrintAgent");
#endif
  }
#ifndef __APPLE__
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(*AgentDataFolder(), "/cfg/Plovex/PrintAgent");
#endif
}

// After the refill 4 polls are counted and 6 calls of End() follow, so the count must stop at 0.
// The last check works out as 9000 / 3000 + 1 = 4, exactly the present bound: a longer timeout or
// a shorter interval needs a higher bound.
TEST(SupervisionTest, PollGateBoundsOutstandingPolls) {
  PollGate gate;
  for (int i = 0; i < kMaxOutstandingPolls; ++i) EXPECT_TRUE(gate.TryBegin());
  EXPECT_FALSE(gate.TryBegin());
  EXPECT_EQ(gate.outstanding(), kMaxOutstandingPolls);
  gate.End();
  EXPECT_TRUE(gate.TryBegin());
  for (int i = 0; i < kMaxOutstandingPolls + 2; ++i) gate.End();
  EXPECT_EQ(gate.outstanding(), 0);
  // The bound must cover every poll that can still be running: a poll gives up after
  // kPollTimeout and a new one starts every kPollInterval.
  EXPECT_GE(kMaxOutstandingPolls, kPollTimeout / kPollInterval + 1);
}

}  // namespace
}  // namespace plovex::menubar
