// Discovery with an empty server list: multicast exploration finds a
// responder joined to the default group. Runs only inside the private
// network namespace that in_netns.sh makes, so that no datagram reaches a
// real network.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdlib>

#include "kern/net_startup.h"
#include "kern/startup.h"
#include "net2/discovery_layer.h"
#include "tests/net2/net2_test_util.h"

namespace mcast_discovery_test {

// True when loopback is the only interface we can see.
bool only_loopback() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  bool only = true;
  for (struct if_nameindex* n = names; n->if_index; ++n)
    if (std::string(n->if_name) != "lo") only = false;
  ::if_freenameindex(names);
  return only;
}

TEST(mcast_discovery_test, empty_list_finds_the_multicast_responder) {
  if (!std::getenv("VX_IN_NETNS") || !only_loopback())
    GTEST_SKIP() << "runs only inside its own network namespace (tests/net2/in_netns.sh)";
  kern_n::base_startup();
  net_n::net_startup();
  net2_test::message_logger_t log;
  net2_test::log_scope_t guard(&log);

  int port = 2193;
  net2_test::listener_t srv;  // an ephemeral port: replaced below by 2193
  ::close(srv.fd);
  srv.fd = net2_test::bound_socket(SOCK_STREAM, &port);
  ASSERT_GE(srv.fd, 0);
  ::listen(srv.fd, 4);

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(2193);
  ASSERT_EQ(0, ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ip_mreqn group;
  std::memset(&group, 0, sizeof group);
  ::inet_pton(AF_INET, "231.0.0.1", &group.imr_multiaddr);
  group.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_EQ(0, ::setsockopt(udp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group));
  net2_test::datagram_responder_t responder(udp);
  responder.start();

  net2_test::io_runner_t runner;
  net2::layer_settings settings;
  settings.explorer_settings.m_timeout = boost::posix_time::milliseconds(100);
  boost::shared_ptr<net2_test::recorder_t> rec = boost::make_shared<net2_test::recorder_t>();
  boost::shared_ptr<net2::discovery_layer> layer = net2::discovery_layer::create(runner.io, settings);
  layer->set_events_handler(boost::weak_ptr<net2::discovery_layer_events>(rec));
  layer->async_connect("  ");
  int peer = srv.accept();
  ASSERT_GE(peer, 0) << log.text();
  ASSERT_TRUE(rec->wait_connected());
  EXPECT_FALSE(rec->get(rec->connected)[0]);
  EXPECT_EQ("tcp/127.0.0.1:2193", layer->name());
  EXPECT_FALSE(responder.requests().empty());
  EXPECT_NE(std::string::npos, log.text().find("Got datagram endpoint <udp/231.0.0.1:2193>"));
  ::close(peer);
  layer.reset();
  runner.stop();
}

}  // namespace mcast_discovery_test
