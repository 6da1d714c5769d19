// What a local socket has sent that its peer has not read, as the kernel's
// socket table tells it: to the byte, however the reader splits its reads.
#include "platform/unix_queue.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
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

// Replies of the socket table as a sender may make them: messages of
// numbered questions, each the header, the socket's description and its
// unread bytes as an attribute, in one datagram.
struct reply_t {
  std::vector<char> bytes;

  // A message answering question `sequence` about `inode` with `unread`.
  reply_t& answer(std::uint32_t sequence, std::uint32_t inode, std::uint32_t unread) {
    nlmsghdr h = {};
    unix_diag_msg m = {};
    nlattr a = {};
    unix_diag_rqlen q = {};
    h.nlmsg_len = NLMSG_LENGTH(sizeof(m) + NLA_HDRLEN + sizeof(q));
    h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    h.nlmsg_seq = sequence;
    m.udiag_family = AF_UNIX;
    m.udiag_ino = inode;
    a.nla_len = NLA_HDRLEN + sizeof(q);
    a.nla_type = UNIX_DIAG_RQLEN;
    q.udiag_rqueue = unread;
    put(&h, sizeof(h));
    put(&m, sizeof(m));
    put(&a, sizeof(a));
    put(&q, sizeof(q));
    return *this;
  }
  // A bare header of that length, followed by `body` bytes of its own.
  reply_t& message(std::uint32_t sequence, std::uint32_t length, std::size_t body, std::uint16_t type = 0) {
    nlmsghdr h = {};
    h.nlmsg_len = length;
    h.nlmsg_type = type;
    h.nlmsg_seq = sequence;
    put(&h, sizeof(h));
    bytes.resize(bytes.size() + body, '\0');
    return *this;
  }
  void put(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    bytes.insert(bytes.end(), c, c + n);
  }
};

// The reply read from exactly its bytes, in a block of their own (aligned
// as any allocation is), so that a read past them is a fault of its own
// under the sanitizer.
platform::diag_reply_t read_reply(const std::vector<char>& bytes, std::uint32_t sequence, std::uint32_t inode,
                                  std::uint32_t* unread) {
  std::unique_ptr<char[]> block(new char[bytes.size()]);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  unix_diag_rqlen q = {};
  const platform::diag_reply_t r = platform::read_diag_reply(block.get(), bytes.size(), sequence, inode,
                                                             UNIX_DIAG_RQLEN, &q, sizeof(q));
  *unread = q.udiag_rqueue;
  return r;
}

TEST(UnixQueue, CraftedRepliesAreReadWithinTheirBytes) {
  using platform::diag_reply_t;
  const std::uint32_t kSeq = 7, kInode = 4242;
  struct row_t {
    const char* what;
    reply_t reply;
    diag_reply_t expected;
    std::uint32_t unread;
  };
  std::vector<row_t> rows;
  rows.push_back({"the answer alone", reply_t().answer(kSeq, kInode, 99), diag_reply_t::kAnswered, 99});
  rows.push_back({"after an earlier question's", reply_t().answer(kSeq - 1, kInode, 5).answer(kSeq, kInode, 99),
                  diag_reply_t::kAnswered, 99});
  rows.push_back({"an earlier question's only", reply_t().answer(kSeq - 1, kInode, 5), diag_reply_t::kNotHere, 0});
  // Its length of 17 steps 20 bytes on, 3 past the datagram's end.
  rows.push_back({"an unaligned last message", reply_t().answer(kSeq - 1, kInode, 5).message(kSeq - 1, 17, 1),
                  diag_reply_t::kNotHere, 0});
  rows.push_back({"a short header", reply_t().answer(kSeq - 1, kInode, 5), diag_reply_t::kNotHere, 0});
  rows.back().reply.bytes.resize(rows.back().reply.bytes.size() + 10, '\xff');
  rows.push_back({"a header alone, shorter than one", reply_t(), diag_reply_t::kNotHere, 0});
  rows.back().reply.bytes.assign(10, '\x7f');
  rows.push_back({"a length past the datagram", reply_t().message(kSeq, 4000, 40), diag_reply_t::kNotHere, 0});
  rows.push_back({"a length shorter than its header", reply_t().message(kSeq, 8, 40), diag_reply_t::kNotHere, 0});
  rows.push_back({"an error", reply_t().message(kSeq, NLMSG_LENGTH(sizeof(nlmsgerr)), sizeof(nlmsgerr), NLMSG_ERROR),
                  diag_reply_t::kNoAnswer, 0});
  rows.push_back({"another socket", reply_t().answer(kSeq, kInode + 1, 99), diag_reply_t::kNoAnswer, 0});
  // The message's length ends inside its attribute.
  rows.push_back({"an attribute past its message", reply_t().answer(kSeq, kInode, 99), diag_reply_t::kNoAnswer, 0});
  {
    std::vector<char>& b = rows.back().reply.bytes;
    const std::uint32_t cut = NLMSG_LENGTH(sizeof(unix_diag_msg) + NLA_HDRLEN + 2);
    std::memcpy(b.data(), &cut, sizeof(cut));
  }
  for (const row_t& row : rows) {
    std::uint32_t unread = 0;
    EXPECT_EQ(read_reply(row.reply.bytes, kSeq, kInode, &unread), row.expected) << row.what;
    EXPECT_EQ(unread, row.unread) << row.what;
  }
}

// The port ids of this process's netlink sockets, each bound already.
std::vector<std::uint32_t> netlink_ports() {
  std::vector<std::uint32_t> ports;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_nl a = {};
    socklen_t n = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.nl_family == AF_NETLINK)
      ports.push_back(a.nl_pid);
  }
  return ports;
}

// A process with the right to send to another's netlink socket puts an
// answer of its own on it, numbered as the next question's: the kernel's
// is the one taken.
TEST(UnixQueue, OnlyTheKernelAnswers) {
  pair_t p;
  ASSERT_EQ(::send(p.a.get(), "abc", 3, MSG_DONTWAIT), 3);
  const std::uint32_t inode = platform::socket_inode(p.b.get());
  const std::vector<std::uint32_t> before = netlink_ports();
  platform::unix_queue_t queue;
  ASSERT_EQ(queue.unread(inode), 3);  // question 1
  std::vector<std::uint32_t> ports = netlink_ports();
  for (std::uint32_t port : before) ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
  ASSERT_EQ(ports.size(), 1u);

  unique_fd_t forger(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  ASSERT_TRUE(forger);
  sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = ports[0];
  const reply_t forged = reply_t().answer(2, inode, 12345);
  if (::sendto(forger.get(), forged.bytes.data(), forged.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) != static_cast<ssize_t>(forged.bytes.size()))
    GTEST_SKIP() << "this process may not send to another netlink socket";
  EXPECT_EQ(queue.unread(inode), 3);  // question 2
  EXPECT_EQ(queue.unread(inode), 3);
}

}  // namespace unix_queue_test
