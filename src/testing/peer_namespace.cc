/*
 * Builds a second network stack on the same machine, joined to the host by a veth pair, so that
 * tests can connect from addresses that are not the host's own. The constructor drives the ip
 * command step by step and records success in ok_. Commands then run inside through Run(), or a
 * thread moves in with EnterFromThisThread(). The destructor removes the namespace and the link.
 */
#include "testing/peer_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

bool PeerNamespace::Available() {
  return geteuid() == 0 && Shell("ip netns list >/dev/null 2>&1") == 0;
}

PeerNamespace::PeerNamespace(int ipv6_addresses) {
  static std::atomic<int> counter{0};
  int n = counter++;
  // The pid separates test processes and the counter separates objects within one. The parts are
  // short because Linux limits interface names to 15 characters: pid 1234 and counter 0 give
  // pvx1234n0a.
  std::string id = std::to_string(getpid() % 100000) + "n" + std::to_string(n);
  ns_ = "plovex-t" + id;
  host_if_ = "pvx" + id + "a";
  peer_if_ = "pvx" + id + "b";
  // Gives 1 to 250, a valid address part: pid 1234 with n = 0 gives 8638 % 250 + 1 = 139.
  int net = (getpid() * 7 + n) % 250 + 1;
  host_ip_ = "10.213." + std::to_string(net) + ".1";
  peer_ip_ = "10.213." + std::to_string(net) + ".2";
  // The order matters: the peer end has to be moved before Run() can configure it, since it is
  // then visible only inside the namespace. The first failure skips the rest.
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
      // Starts at hex 100, clear of the host's own suffix 1. nodad makes the addresses usable at
      // once, without the duplicate check.
      std::snprintf(suffix, sizeof suffix, "%x", 0x100 + i);
      peer_ip6s_.push_back(prefix + suffix);
      command += " && ip -6 addr add " + peer_ip6s_.back() + "/64 dev " + peer_if_ + " nodad";
    }
    ok_ = ok_ && Run(command) == 0;
  }
}

std::string PeerNamespace::PeerLinkAddress() const {
  std::string out;
  FILE* f =
      popen(("ip netns exec " + ns_ + " cat /sys/class/net/" + peer_if_ + "/address").c_str(), "r");
  if (f == nullptr) return out;
  char buf[64];
  if (std::fgets(buf, sizeof buf, f) != nullptr) out = buf;
  pclose(f);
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
