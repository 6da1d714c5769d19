// What the kernel holds unread in a local (UNIX-domain) stream socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// What one datagram of the socket table tells of a question.
enum class diag_reply_t {
  kNotHere,    // no answer to it: an answer to an earlier question, or bytes that make none
  kAnswered,   // the attribute asked for, copied out
  kNoAnswer,   // answered, but with an error, another socket, or without the attribute
};

// Reads the reply of the socket table (sock_diag) to the question numbered
// `sequence` about the local socket `inode`, out of one datagram of `size`
// bytes at `data` (aligned as a netlink header is), and copies the first
// `out_size` bytes of its attribute `attribute` into `out`. Reads within the
// datagram whatever its bytes say: every length is checked before it is
// stepped over.
diag_reply_t read_diag_reply(const void* data, std::size_t size, std::uint32_t sequence, std::uint32_t inode,
                             unsigned attribute, void* out, std::size_t out_size);

// The inode that names a socket descriptor to the kernel's socket table,
// or 0 when fd is no socket.
std::uint32_t socket_inode(int fd);

// Asks the kernel's socket table (sock_diag) about local sockets named by
// their inode. The other end of a local connection is only known there:
// what a socket has sent is held in its peer's receive queue, where the
// sender's own counts (TIOCOUTQ) only go down once a whole buffer of the
// kernel is read. One netlink socket serves every question: it is opened
// with the object (again at a question, should that have failed) and kept,
// so the answer is still had when the process is out of descriptors, and
// the descriptors a process holds at rest do not change after its first
// question. Not thread-safe: one caller at a time. Never waits: the kernel
// answers within the question's send.
class unix_queue_t {
 public:
  unix_queue_t();
  ~unix_queue_t();
  unix_queue_t(const unix_queue_t&) = delete;
  unix_queue_t& operator=(const unix_queue_t&) = delete;

  // The inode of the socket connected to the local socket `inode`, or 0
  // when there is none or the kernel does not tell.
  std::uint32_t peer_of(std::uint32_t inode);
  // Bytes the local stream socket `inode` has received that its owner has
  // not read, a part read of a write counted to the byte; -1 when the
  // kernel does not tell (no such socket, or no socket table for them).
  std::int64_t unread(std::uint32_t inode);
  // The same of the socket at the other end of the local socket fd: what
  // fd has sent and its peer not yet read.
  std::int64_t peer_unread(int fd);

 private:
  // Asks for `show` of the socket `inode` and copies the first `size`
  // bytes of the answer's attribute `attribute` into `out`.
  bool ask(std::uint32_t inode, std::uint32_t show, unsigned attribute, void* out, std::size_t size);

  int netlink_ = -1;
  unsigned sequence_ = 0;
};

}  // namespace platform
