#include "printer/tcp_target.h"

#include <gtest/gtest.h>

#include "printer/tcp.h"
#include "testing/tcp_sink.h"

namespace plovex::printer {
namespace {

constexpr char kOwn[] = "printer address is this agent's own";
constexpr char kMetadata[] = "printer address not allowed: instance metadata service";
constexpr char kOutside[] = "printer address not allowed for jobs from outside this computer";
constexpr char kLowPort[] = "printer address not allowed: local port below 1024";

IpAddress Ip(const char* text) { return *ParseIpLiteral(text); }

TEST(CheckTcpTargetTest, Table) {
  // This computer's own interface addresses, as LocalAddresses would give them.
  const std::vector<IpAddress> own = {Ip("127.0.0.1"), Ip("::1"), Ip("192.168.7.20"),
                                      Ip("fe80::1234")};
  const TcpGuard local{{9419, 9443, 19419}, false};
  const TcpGuard outside{{9419, 9443, 19419}, true};
  struct Case {
    const char* address;
    uint16_t port;
    const TcpGuard* guard;
    const char* error;  // empty: allowed
  } cases[] = {
      // The agent's own ports, on every local address, whoever sends.
      {"127.0.0.1", 9419, &local, kOwn},
      {"127.0.0.1", 9443, &local, kOwn},
      {"127.0.0.1", 19419, &local, kOwn},
      {"127.1.2.3", 9419, &local, kOwn},
      {"::1", 9419, &local, kOwn},
      {"::ffff:127.0.0.1", 9419, &local, kOwn},
      {"0.0.0.0", 9419, &local, kOwn},
      {"::", 9443, &local, kOwn},
      {"192.168.7.20", 9419, &local, kOwn},
      {"fe80::1234", 9443, &outside, kOwn},
      {"127.0.0.1", 9419, &outside, kOwn},
      // The same port on another computer is a printer like any other.
      {"192.168.7.21", 9419, &local, ""},
      {"192.168.7.21", 9419, &outside, ""},
      // The metadata service, on any port.
      {"169.254.169.254", 80, &local, kMetadata},
      {"169.254.169.254", 9100, &local, kMetadata},
      {"::ffff:169.254.169.254", 9100, &local, kMetadata},
      {"fd00:ec2::254", 9100, &local, kMetadata},
      {"169.254.169.253", 9100, &local, ""},
      // Jobs from outside: nothing local at all.
      {"127.0.0.1", 9100, &outside, kOutside},
      {"127.0.0.1", 631, &outside, kOutside},
      {"::1", 9100, &outside, kOutside},
      {"0.0.0.0", 9100, &outside, kOutside},
      {"192.168.7.20", 9100, &outside, kOutside},
      {"::ffff:192.168.7.20", 9100, &outside, kOutside},
      {"192.168.7.99", 9100, &outside, ""},
      {"10.0.0.5", 515, &outside, ""},
      // Local jobs: local printers on ports from 1024 (bridges, tests).
      {"127.0.0.1", 9100, &local, ""},
      {"::1", 1024, &local, ""},
      {"192.168.7.20", 9100, &local, ""},
      {"127.0.0.1", 1023, &local, kLowPort},
      {"127.0.0.1", 631, &local, kLowPort},
      {"127.0.0.1", 22, &local, kLowPort},
      {"192.168.7.20", 515, &local, kLowPort},
      {"10.0.0.5", 515, &local, ""},
  };
  for (const Case& c : cases) {
    Status st = CheckTcpTarget(Ip(c.address), c.port, *c.guard, own);
    EXPECT_EQ(st.message(), c.error)
        << c.address << " port " << c.port << (c.guard->from_outside ? " from outside" : " local");
    if (!st.ok()) {
      EXPECT_TRUE(st.Is(Code::kInvalidArgument));
    }
  }
}

TEST(CheckTcpDestinationTest, AppliesTheRulesToEveryAddressDialled) {
  const TcpGuard local{{9419, 9443}, false};
  const TcpGuard outside{{9419, 9443}, true};
  EXPECT_EQ(CheckTcpDestination("127.0.0.1:9419", local).message(), kOwn);
  EXPECT_EQ(CheckTcpDestination("localhost:9443", local).message(), kOwn);
  EXPECT_EQ(CheckTcpDestination("[::1]:9419", local).message(), kOwn);
  EXPECT_EQ(CheckTcpDestination("169.254.169.254", local).message(), kMetadata);
  EXPECT_EQ(CheckTcpDestination("localhost", outside).message(), kOutside);
  EXPECT_EQ(CheckTcpDestination("127.0.0.1:80", local).message(), kLowPort);
  EXPECT_TRUE(CheckTcpDestination("127.0.0.1:9100", local).ok());
  EXPECT_TRUE(CheckTcpDestination("192.168.1.50", outside).ok());
  // What PrintTCP would refuse before dialling, with its words.
  EXPECT_EQ(CheckTcpDestination("printer.example:9100", local).message(),
            "printer host must be loopback or private network");
  EXPECT_EQ(CheckTcpDestination("8.8.8.8", local).message(),
            "printer host must be loopback or private network");
  EXPECT_EQ(CheckTcpDestination("127.0.0.1:0", local).message(), "invalid printer port");
  EXPECT_EQ(CheckTcpDestination("fe80::1", local).message(),
            "invalid printer address: address fe80::1: too many colons in address");
}

TEST(LocalAddressesTest, HoldsLoopback) {
  const std::vector<IpAddress> own = LocalAddresses();
  EXPECT_NE(std::find(own.begin(), own.end(), Ip("127.0.0.1")), own.end());
}

// PrintTCP checks the address it really dials: nothing reaches a refused target.
TEST(PrintTcpGuardTest, RefusedTargetIsNeverDialled) {
  testing::TcpSink sink;
  const uint16_t port = static_cast<uint16_t>(sink.port());
  const Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  const TcpGuard own{{port}, false};
  EXPECT_EQ(PrintTCP(ctx, sink.address(), "x", {}, own).message(), kOwn);
  EXPECT_EQ(PrintTCP(ctx, "localhost:" + std::to_string(port), "x", {}, own).message(), kOwn);
  const TcpGuard outside{{9419}, true};
  EXPECT_EQ(PrintTCP(ctx, sink.address(), "x", {}, outside).message(), kOutside);
  EXPECT_EQ(sink.Accepted(), 0);
  // A local job to a local port that is not the agent's own still prints.
  ASSERT_TRUE(PrintTCP(ctx, sink.address(), "printed", {}, TcpGuard{{9419}, false}).ok());
  ASSERT_TRUE(sink.WaitForConnections(1, std::chrono::seconds(20)));
  EXPECT_EQ(sink.Received(), std::vector<std::string>{"printed"});
}

}  // namespace
}  // namespace plovex::printer
