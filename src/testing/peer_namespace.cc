#include "testing/peer_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace plovex::testing {
namespace {

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  // 128 stands for a shell that was killed by a signal or could not be run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The lines a command prints.
std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) lines.emplace_back(buf);
  pclose(f);
  return lines;
}

// Holds a lock shared by every test process of this machine while a pair is chosen
// and made, so two of them never take the same addresses.
class MachineLock {
 public:
  MachineLock()
      : fd_(open("/run/lock/plovex-peer-namespace.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~MachineLock() {
    if (fd_ >= 0) close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_;
};

// Removes the pairs of test processes that were killed before they could remove them
// ("plovex-t<pid>n<k>" whose process is gone): left behind, their addresses would
// shadow a new pair's.
void RemoveAbandoned() {
  for (const std::string& line : Lines("ip netns list 2>/dev/null")) {
    const std::string name = line.substr(0, line.find_first_of(" \n"));
    if (name.rfind("plovex-t", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
    if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      Shell("ip netns del " + name + " >/dev/null 2>&1");
    }
  }
}

// A subnet 10.213.<net>.0/30 no interface of this machine has, starting at `first`.
int FreeNet(int first) {
  std::set<int> used;
  for (const std::string& line : Lines("ip -o -4 addr show 2>/dev/null")) {
    const size_t at = line.find("inet 10.213.");
    if (at != std::string::npos) used.insert(std::atoi(line.c_str() + at + 12));
  }
  for (int i = 0; i < 250; ++i) {
    const int net = (first - 1 + i) % 250 + 1;
    if (used.count(net) == 0) return net;
  }
  return first;
}

}  // namespace

bool PeerNamespace::Available() {
  return geteuid() == 0 && Shell("ip netns list >/dev/null 2>&1") == 0;
}

PeerNamespace::PeerNamespace(int ipv6_addresses) {
  static std::atomic<int> counter{0};
  int n = counter++;
  std::string id = std::to_string(getpid()) + "n" + std::to_string(n);
  ns_ = "plovex-t" + id;
  host_if_ = "pvx" + id + "a";
  peer_if_ = "pvx" + id + "b";
  MachineLock lock;
  RemoveAbandoned();
  int net = FreeNet((getpid() * 7 + n) % 250 + 1);
  host_ip_ = "10.213." + std::to_string(net) + ".1";
  peer_ip_ = "10.213." + std::to_string(net) + ".2";
  ok_ = Shell("ip netns add " + ns_) == 0 &&
        Shell("ip link add " + host_if_ + " type veth peer name " + peer_if_) == 0 &&
        Shell("ip link set " + peer_if_ + " netns " + ns_) == 0 &&
        Shell("ip addr add " + host_ip_ + "/30 dev " + host_if_ + " && ip link set " + host_if_ +
              " up") == 0 &&
        Run("ip addr add " + peer_ip_ + "/30 dev " + peer_if_ + " && ip link set " + peer_if_ +
            " up && ip link set lo up") == 0;
  if (ok_ && ipv6_addresses > 0) {
    const std::string prefix = "fd00:213:" + std::to_string(net) + "::";
    host_ip6_ = prefix + "1";
    ok_ = Shell("ip -6 addr add " + host_ip6_ + "/64 dev " + host_if_ + " nodad") == 0;
    std::string command = "true";
    for (int i = 0; i < ipv6_addresses; ++i) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%x", 0x100 + i);
      peer_ip6s_.push_back(prefix + suffix);
      command += " && ip -6 addr add " + peer_ip6s_.back() + "/64 dev " + peer_if_ + " nodad";
    }
    ok_ = ok_ && Run(command) == 0;
  }
}

std::string PeerNamespace::PeerLinkAddress() const {
  const std::vector<std::string> lines =
      Lines("ip netns exec " + ns_ + " cat /sys/class/net/" + peer_if_ + "/address");
  std::string out = lines.empty() ? "" : lines[0];
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// setns() moves only the calling thread, and nothing here moves it back, so use a thread made for
// the purpose.
bool PeerNamespace::EnterFromThisThread() const {
  int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

PeerNamespace::~PeerNamespace() {
  Shell("ip netns del " + ns_ + " >/dev/null 2>&1");
  // Deleting the namespace normally takes the pair with it. This covers a peer end that was never
  // moved, or a namespace that a thread still keeps alive.
  Shell("ip link del " + host_if_ + " >/dev/null 2>&1");
}

int PeerNamespace::Run(const std::string& command) const {
  return Shell("ip netns exec " + ns_ + " sh -c " + Quote(command));
}

}  // namespace plovex::testing
