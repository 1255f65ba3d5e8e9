#include "lan/lan_addresses.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "common/ip_address.h"

namespace plovex::lan {
namespace {

TEST(LanAddressCache, SameAsEnumeration) {
  LanAddressCache cache;
  EXPECT_EQ(cache.Get(), LanIpv4s());
  EXPECT_EQ(cache.Get(), LanIpv4s());
}

#if defined(__linux__)
bool Has(const std::vector<std::string>& ips, const std::string& ip) {
  return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

// In a private network namespace (needs CAP_SYS_ADMIN and iproute2): an address
// added or removed shows at the very next call.
TEST(LanAddressCache, ChangeShowsAtOnce) {
  if (system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 missing";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    LanAddressCache cache;
    if (!cache.Get().empty()) _exit(10);
    if (system("ip link add plx0 type bridge && ip link set plx0 up && "
               "ip addr add 10.77.0.5/24 dev plx0") != 0) {
      _exit(77);
    }
    if (!Has(cache.Get(), "10.77.0.5")) _exit(11);
    if (system("ip addr add 10.78.0.6/24 dev plx0") != 0) _exit(12);
    auto both = cache.Get();
    if (!Has(both, "10.77.0.5") || !Has(both, "10.78.0.6")) _exit(13);
    if (system("ip addr del 10.77.0.5/24 dev plx0") != 0) _exit(14);
    if (cache.Get() != std::vector<std::string>{"10.78.0.6"}) _exit(15);
    if (system("ip link set plx0 down") != 0) _exit(16);
    if (!cache.Get().empty()) _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step " << WEXITSTATUS(status);
}
#endif

TEST(LanIpv4s, HoldsNoLoopbackOrLinkLocalAndNoDuplicates) {
  auto ips = LanIpv4s();
  for (size_t i = 0; i < ips.size(); ++i) {
    EXPECT_TRUE(ParseIpLiteral(ips[i]).has_value()) << ips[i];
    EXPECT_NE(ips[i].rfind("127.", 0), 0u) << ips[i];
    EXPECT_NE(ips[i].rfind("169.254.", 0), 0u) << ips[i];
    for (size_t j = i + 1; j < ips.size(); ++j) EXPECT_NE(ips[i], ips[j]);
  }
}

}  // namespace
}  // namespace plovex::lan
