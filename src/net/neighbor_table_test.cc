/*
 * Checks NeighborTable against the real kernel table, using a peer in a network namespace that
 * connects from several addresses. The connections come first, so that the kernel has learned the
 * peer's addresses before the lookups start.
 */
#include "net/neighbor_table.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "testing/http_client.h"
#include "testing/peer_namespace.h"

namespace plovex::net {
namespace {

// A second host connects from one IPv4 and three IPv6 addresses: every one of them
// names the same device, its link-layer address; an address that is on no link is
// unknown.
TEST(NeighborTable, NamesOneDeviceForAllItsAddresses) {
  if (!testing::PeerNamespace::Available()) GTEST_SKIP() << "needs root and ip netns";
  testing::PeerNamespace peer(3);
  ASSERT_TRUE(peer.ok());
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(boost::asio::ip::tcp::v6());
  acceptor.set_option(boost::asio::ip::v6_only(false));
  acceptor.bind({boost::asio::ip::tcp::v6(), 0});
  // Nothing calls accept: the kernel completes the handshakes for a listening socket by itself.
  acceptor.listen();
  const int port = acceptor.local_endpoint().port();
  std::vector<std::string> sources = peer.peer_ip6s();
  // Runs on a thread of its own, as the namespace is entered for the calling thread; get() waits
  // until every connection attempt is over.
  int connected = std::async(std::launch::async, [&] {
                    if (!peer.EnterFromThisThread()) return 0;
                    int n = 0;
                    int fd = testing::ConnectFrom(peer.peer_ip(), peer.host_ip(), port);
                    n += fd >= 0;
                    if (fd >= 0) close(fd);
                    for (const std::string& source : sources) {
                      fd = testing::ConnectFrom(source, peer.host_ip6(), port);
                      n += fd >= 0;
                      if (fd >= 0) close(fd);
                    }
                    return n;
                  }).get();
  // One IPv4 connection plus three IPv6 ones.
  ASSERT_EQ(connected, 4);
  const std::string device = peer.PeerLinkAddress();
  // Six two-digit bytes and five colons make 17 characters.
  ASSERT_EQ(device.size(), 17u) << device;
  NeighborTable table;
  EXPECT_EQ(table.LinkLayerAddress(*ParseIpLiteral(peer.peer_ip())), device);
  for (const std::string& source : sources) {
    EXPECT_EQ(table.LinkLayerAddress(*ParseIpLiteral(source)), device) << source;
  }
  // The IPv4-mapped spelling must reach the same entry, since lookups unwrap it first.
  EXPECT_EQ(table.LinkLayerAddress(*ParseIpLiteral("::ffff:" + peer.peer_ip())), device);
  EXPECT_EQ(table.LinkLayerAddress(*ParseIpLiteral("192.0.2.77")), "");
  EXPECT_EQ(table.LinkLayerAddress(*ParseIpLiteral("::1")), "");
}

}  // namespace
}  // namespace plovex::net
