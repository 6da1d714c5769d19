// Datagram servers on multicast groups: the server socket joins the group of
// its remote address and receives what is sent there. Runs only inside the
// private network namespace that tests/net2/in_netns.sh makes, so that no
// datagram reaches a real network.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kern/socklayer.h"
#include "tests/support/log_capture.h"

namespace sock_mcast_test {

bool only_loopback() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  bool only = true;
  for (struct if_nameindex* n = names; n->if_index; ++n)
    if (std::string(n->if_name) != "lo") only = false;
  ::if_freenameindex(names);
  return only;
}

class mc_app_t : public base_n::if_ioapp_t {
 public:
  void receive(base_n::msg_queue_t& q) override {
    std::lock_guard<std::mutex> l(m);
    for (base_n::msg_t* x = q.head; x; x = x->Next == x ? nullptr : x->Next)
      if (auto* r = dynamic_cast<base_n::req_t*>(x)) got.append(r->data, r->size);
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::string got;
};

TEST(sock_mcast_test, datagram_servers_join_their_group) {
  if (!std::getenv("VX_IN_NETNS") || !only_loopback())
    GTEST_SKIP() << "runs only inside its own network namespace (tests/net2/in_netns.sh)";
  iolayer_sock_t::impl_t::socket_t::so_init();
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  iolayer_sock_t f(1);
  f.start();
  mc_app_t app;
  const std::string text = "udp/231.0.0.1:2193-0.0.0.0:2193";
  base_n::if_ioport_t* port =
      f.new_dg_server(app, iopid_sock_t(text.data(), text.size(), nullptr, false));
  EXPECT_TRUE(log.has(LL_DEBUG, "[Socket] Joined multicast group udp/231.0.0.1:2193 on udp/0.0.0.0:2193"));
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(2193);
  inet_pton(AF_INET, "231.0.0.1", &to.sin_addr);
  ASSERT_EQ(5, sendto(s, "group", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  {
    std::unique_lock<std::mutex> l(app.m);
    EXPECT_TRUE(app.cv.wait_for(l, std::chrono::seconds(30), [&] { return !app.got.empty(); }));
    EXPECT_EQ("group", app.got);
  }
  close(s);

  // IPv6: a group address (first byte 0xff) is joined as well.
  const std::string text6 = "udp/[ff02::1:3]:2194-[]:2194";
  base_n::if_ioport_t* port6 =
      f.new_dg_server(app, iopid_sock_t(text6.data(), text6.size(), nullptr, false));
  EXPECT_TRUE(log.any_contains("[Socket] Joined multicast group udp/[ff02::1:3]:2194 on "));
  port6->destroy();
  port->destroy();
  f.stop();
}

}  // namespace sock_mcast_test
