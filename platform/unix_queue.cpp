#include "platform/unix_queue.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"

namespace platform {

std::uint32_t socket_inode(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino > 0xFFFFFFFFu) return 0;
  return static_cast<std::uint32_t>(st.st_ino);
}

namespace {

int open_netlink() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

}  // namespace

unix_queue_t::unix_queue_t() : netlink_(open_netlink()) {}

unix_queue_t::~unix_queue_t() {
  if (netlink_ >= 0) ::close(netlink_);
}

bool unix_queue_t::ask(std::uint32_t inode, std::uint32_t show, unsigned attribute, void* out, std::size_t size) {
  if (inode == 0) return false;
  if (netlink_ < 0) {
    netlink_ = open_netlink();
    if (netlink_ < 0) return false;
  }
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } question;
  std::memset(&question, 0, sizeof(question));
  question.header.nlmsg_len = sizeof(question);
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // One socket named by its inode, not a dump of the table.
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = ++sequence_;
  question.request.sdiag_family = AF_UNIX;
  question.request.udiag_states = ~0u;
  question.request.udiag_ino = inode;
  question.request.udiag_show = show;
  question.request.udiag_cookie[0] = question.request.udiag_cookie[1] = ~0u;  // any socket of that inode
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  if (retry_eintr([&] {
        return ::sendto(netlink_, &question, sizeof(question), 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof(kernel));
      }) != static_cast<ssize_t>(sizeof(question)))
    return false;
  // The answer, or an error, waits already. Answers to earlier questions
  // given up are passed over by their sequence number; a datagram from any
  // sender but the kernel (port id 0) is no answer at all.
  alignas(nlmsghdr) char buffer[1024];
  for (int tries = 0; tries < 8; ++tries) {
    sockaddr_nl from;
    socklen_t from_size = sizeof(from);
    std::memset(&from, 0, sizeof(from));
    const ssize_t n = retry_eintr([&] {
      return ::recvfrom(netlink_, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                        &from_size);
    });
    // MSG_TRUNC: the length of a datagram larger than the buffer, which is
    // not read whole and so not read at all.
    if (n <= 0) return false;
    if (static_cast<std::size_t>(n) > sizeof(buffer)) continue;
    if (from_size < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    switch (read_diag_reply(buffer, static_cast<std::size_t>(n), question.header.nlmsg_seq, inode, attribute, out,
                            size)) {
      case diag_reply_t::kAnswered:
        return true;
      case diag_reply_t::kNoAnswer:
        return false;
      case diag_reply_t::kNotHere:
        break;
    }
  }
  return false;
}

diag_reply_t read_diag_reply(const void* data, std::size_t size, std::uint32_t sequence, std::uint32_t inode,
                             unsigned attribute, void* out, std::size_t out_size) {
  if (size > 0x7FFFFFFF) return diag_reply_t::kNotHere;
  // The walk's length is signed: past an unaligned last message it goes
  // below zero, where NLMSG_OK ends the walk.
  int left = static_cast<int>(size);
  for (const nlmsghdr* h = static_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != sequence) continue;
    // An error (no such socket) or anything but the socket asked for.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
      return diag_reply_t::kNoAnswer;
    const unix_diag_msg* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    if (msg->udiag_family != AF_UNIX || msg->udiag_ino != inode) return diag_reply_t::kNoAnswer;
    // The attributes follow, each within the message's length.
    static_assert(NLMSG_ALIGN(sizeof(unix_diag_msg)) == sizeof(unix_diag_msg), "attributes follow at once");
    const char* at = static_cast<const char*>(NLMSG_DATA(h)) + sizeof(unix_diag_msg);
    std::size_t rest = h->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg));
    while (rest >= NLA_HDRLEN) {
      nlattr a;
      std::memcpy(&a, at, sizeof(a));
      if (a.nla_len < NLA_HDRLEN || a.nla_len > rest) return diag_reply_t::kNoAnswer;
      if ((a.nla_type & NLA_TYPE_MASK) == attribute) {
        if (static_cast<std::size_t>(a.nla_len - NLA_HDRLEN) < out_size) return diag_reply_t::kNoAnswer;
        std::memcpy(out, at + NLA_HDRLEN, out_size);
        return diag_reply_t::kAnswered;
      }
      const std::size_t step = NLA_ALIGN(a.nla_len);
      if (step >= rest) break;
      at += step;
      rest -= step;
    }
    return diag_reply_t::kNoAnswer;  // the kernel left the attribute out: it has nothing to tell
  }
  return diag_reply_t::kNotHere;
}

std::uint32_t unix_queue_t::peer_of(std::uint32_t inode) {
  std::uint32_t peer = 0;
  return ask(inode, UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer, sizeof(peer)) ? peer : 0;
}

std::int64_t unix_queue_t::unread(std::uint32_t inode) {
  unix_diag_rqlen queue;
  if (!ask(inode, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, &queue, sizeof(queue))) return -1;
  return queue.udiag_rqueue;
}

std::int64_t unix_queue_t::peer_unread(int fd) {
  const std::uint32_t peer = peer_of(socket_inode(fd));
  return peer == 0 ? -1 : unread(peer);
}

}  // namespace platform
