// The notification link to a component's socket: the wire words, the path
// limits, refused listeners, dead and stalled peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/services/subscription.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace subscription_test {

// A listening unix socket at a path; accepts one connection on demand.
class sub_listener_t {
 public:
  explicit sub_listener_t(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    std::memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 4) == 0;
  }
  ~sub_listener_t() {
    if (peer != -1) ::close(peer);
    ::close(fd);
  }
  void accept_one() { peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  // Bytes available now, read until n are there or the peer ends.
  std::vector<unsigned char> read_bytes(std::size_t n) {
    std::vector<unsigned char> out;
    unsigned char b[64];
    while (out.size() < n) {
      ssize_t r = ::recv(peer, b, std::min(sizeof(b), n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), b, b + r);
    }
    return out;
  }
  int fd = -1, peer = -1;
  bool ok = false;
};

class SubscriptionTest : public vx_test::temp_dir_test_t {
 protected:
  SubscriptionTest() : temp_dir_test_t("vexil_sub_") {}
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard{&log};
};

TEST_F(SubscriptionTest, CodesAreWrittenOnceEachInAscendingOrder) {
  sub_listener_t l(path("c.sock"));
  ASSERT_TRUE(l.ok);
  subscription_t s(path("c.sock"), 0);
  l.accept_one();
  EXPECT_TRUE(log.has(LL_DEBUG2, "Subscription " + path("c.sock") + " opened"));
  s.add_event(3);
  s.add_event(1);
  s.add_event(3);
  s.flush();
  EXPECT_TRUE(s.pending().empty());
  const std::vector<unsigned char> expected = {0, 0, 0, 1, 0, 0, 0, 3};
  EXPECT_EQ(expected, l.read_bytes(8));
  EXPECT_TRUE(log.has(LL_DEBUG2, "Subscription notification: socket " + path("c.sock") + ", event 1"));
  // Nothing more was written.
  ::shutdown(l.peer, SHUT_WR);
  s.add_event(5);
  s.flush();
  EXPECT_EQ(std::vector<unsigned char>({0, 0, 0, 5}), l.read_bytes(4));
}

TEST_F(SubscriptionTest, PathLimitsAndConnectFailures) {
  // The path with its NUL fills the address exactly: it connects.
  const std::size_t field = sizeof(sockaddr_un{}.sun_path);
  std::string base = dir + "/";
  std::string longest = base + std::string(field - 1 - base.size() - 5, 'p') + ".sock";
  ASSERT_EQ(field - 1, longest.size());
  {
    sub_listener_t l(longest);
    ASSERT_TRUE(l.ok);
    subscription_t s(longest, 0);
    EXPECT_TRUE(s.is_open());
  }
  EXPECT_EQ("Socket path is too long", vx_test::error_of([&] { subscription_t s(longest + "x", 0); }));
  EXPECT_EQ("Socket path is empty", vx_test::error_of([&] { subscription_t s("", 0); }));

  const std::string none = path("none.sock");
  std::string e = vx_test::error_of([&] { subscription_t s(none, 0); });
  EXPECT_EQ(0u, e.find("failed to connect socket: ")) << e;
  EXPECT_NE(std::string::npos, e.find(std::strerror(ENOENT))) << e;
  EXPECT_EQ(" at path \"" + none + "\"", e.substr(e.size() - none.size() - 11)) << e;
}

TEST_F(SubscriptionTest, ListenerOfAnotherUserIsRefused) {
  // The listener here belongs to root: a subscriber of another uid must not
  // make the agent write to it; a root subscriber may.
  sub_listener_t l(path("root.sock"));
  ASSERT_TRUE(l.ok);
  std::string e = vx_test::error_of([&] { subscription_t s(path("root.sock"), 65534); });
  EXPECT_NE(std::string::npos, e.find("belongs to uid 0, not to the subscriber's uid 65534")) << e;
  l.accept_one();
  EXPECT_EQ(0u, l.read_bytes(4).size());  // closed at once, nothing written
  subscription_t ok(path("root.sock"), ::getuid());
  EXPECT_TRUE(ok.is_open());
}

TEST_F(SubscriptionTest, DeadPeerClosesTheLinkAtTheFirstFailedWrite) {
  std::unique_ptr<subscription_t> s;
  {
    sub_listener_t l(path("d.sock"));
    ASSERT_TRUE(l.ok);
    s.reset(new subscription_t(path("d.sock"), 0));
    l.accept_one();
  }
  s->add_event(1);
  s->add_event(2);
  s->flush();
  EXPECT_FALSE(s->is_open());
  EXPECT_TRUE(s->pending().empty());
  EXPECT_EQ("", s->path());
  int dead = 0;
  for (const std::string& t : log.texts())
    if (t.find("Socket " + path("d.sock") + " is dead (") == 0) ++dead;
  EXPECT_EQ(1, dead);
  EXPECT_FALSE(log.any_contains("event 2"));
  // Closed: later codes go nowhere and nothing is logged for them.
  log.clear();
  s->add_event(3);
  s->flush();
  EXPECT_TRUE(log.texts().empty());
  s.reset();
  EXPECT_TRUE(log.has(LL_DEBUG2, "Subscription  closed"));
}

TEST_F(SubscriptionTest, ListenerThatNeverReadsCostsAtMostTheWriteLimit) {
  sub_listener_t l(path("slow.sock"));
  ASSERT_TRUE(l.ok);
  subscription_t s(path("slow.sock"), 0, std::chrono::milliseconds(50));
  l.accept_one();
  // Without a limit the write that finds the buffer full blocks for ever.
  int flushes = 0;
  while (s.is_open() && flushes < 1000000) {
    s.add_event(1);
    s.flush();
    ++flushes;
  }
  EXPECT_FALSE(s.is_open());
  EXPECT_TRUE(log.any_contains("Socket " + path("slow.sock") + " is dead (" + std::strerror(EAGAIN) + ")"));
}

}  // namespace subscription_test
