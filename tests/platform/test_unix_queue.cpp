// What a local socket has sent that its peer has not read, as the kernel's
// socket table tells it: to the byte, however the reader splits its reads.
#include "platform/unix_queue.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fd.h"

namespace unix_queue_test {

using platform::unique_fd_t;

struct pair_t {
  unique_fd_t a, b;
  pair_t() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Several writes, each held by the kernel in buffers of its own, read in
// pieces that end inside them and across them.
std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

TEST(UnixQueue, PeerUnreadCountsEveryByteAsReadsSplitWrites) {
  pair_t p;
  platform::unix_queue_t queue;
  // The questions take no descriptor of their own: a process's count at
  // rest is the same before its first question and after.
  const std::size_t descriptors = open_descriptors();
  ASSERT_EQ(queue.peer_of(platform::socket_inode(p.a.get())), platform::socket_inode(p.b.get()));
  EXPECT_EQ(queue.peer_unread(p.a.get()), 0);

  const std::size_t writes[] = {100000, 1, 4096, 30000};
  std::size_t sent = 0;
  for (std::size_t size : writes) {
    const std::string bytes(size, 'x');
    ASSERT_EQ(::send(p.a.get(), bytes.data(), bytes.size(), MSG_DONTWAIT), static_cast<ssize_t>(size));
    sent += size;
  }
  EXPECT_EQ(queue.peer_unread(p.a.get()), static_cast<std::int64_t>(sent));
  EXPECT_EQ(queue.unread(platform::socket_inode(p.b.get())), static_cast<std::int64_t>(sent));
  // Nothing was sent the other way.
  EXPECT_EQ(queue.peer_unread(p.b.get()), 0);

  std::vector<char> in(100000);
  for (std::size_t piece : {1u, 1023u, 60000u, 38977u, 1u, 1u, 3000u, 1096u, 29997u, 1u}) {
    ASSERT_EQ(::recv(p.b.get(), in.data(), piece, MSG_DONTWAIT), static_cast<ssize_t>(piece));
    sent -= piece;
    EXPECT_EQ(queue.peer_unread(p.a.get()), static_cast<std::int64_t>(sent)) << "after a read of " << piece;
  }
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(open_descriptors(), descriptors);
}

// What the kernel cannot tell is -1, never a count: no socket, a socket of
// another kind, one without a peer, one whose peer has gone.
TEST(UnixQueue, NoCountWhereThereIsNoLocalPeer) {
  platform::unix_queue_t queue;
  EXPECT_EQ(queue.peer_unread(-1), -1);
  EXPECT_EQ(queue.peer_of(0), 0u);
  EXPECT_EQ(queue.unread(0), -1);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  unique_fd_t r(pipe_fds[0]), w(pipe_fds[1]);
  EXPECT_EQ(platform::socket_inode(r.get()), 0u);
  EXPECT_EQ(queue.peer_unread(w.get()), -1);

  unique_fd_t tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(tcp);
  EXPECT_NE(platform::socket_inode(tcp.get()), 0u);
  EXPECT_EQ(queue.peer_unread(tcp.get()), -1);
  EXPECT_EQ(queue.unread(platform::socket_inode(tcp.get())), -1);

  unique_fd_t lone(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(lone);
  EXPECT_EQ(queue.peer_unread(lone.get()), -1);

  pair_t p;
  const std::uint32_t peer = queue.peer_of(platform::socket_inode(p.a.get()));
  ASSERT_NE(peer, 0u);
  ASSERT_EQ(::send(p.a.get(), "abc", 3, MSG_DONTWAIT), 3);
  EXPECT_EQ(queue.unread(peer), 3);
  p.b.reset();
  EXPECT_EQ(queue.unread(peer), -1);
  EXPECT_EQ(queue.peer_unread(p.a.get()), -1);

  // Still answering after all the questions it could not answer.
  pair_t q;
  ASSERT_EQ(::send(q.b.get(), "abcd", 4, MSG_DONTWAIT), 4);
  EXPECT_EQ(queue.peer_unread(q.b.get()), 4);
}

}  // namespace unix_queue_test
