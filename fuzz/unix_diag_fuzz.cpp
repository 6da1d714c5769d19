// Replies of the kernel's socket table as any sender with the right to
// write to the netlink socket may craft them: read within their bytes, the
// attribute copied only from a message that holds all of it.
#include <linux/unix_diag.h>

#include <cstring>
#include <memory>

#include "fuzz/fuzz_target.h"
#include "platform/unix_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The datagram in a block of exactly its size (aligned as any allocation
  // is): a read past it is a fault.
  std::unique_ptr<char[]> block(new char[size]);
  if (size > 0) std::memcpy(block.get(), data, size);
  // The numbers of the corpus's replies: question 7, about inode 4242.
  const std::uint32_t kSequence = 7, kInode = 4242;
  unix_diag_rqlen queue;
  std::memset(&queue, 0xA5, sizeof(queue));
  const platform::diag_reply_t r =
      platform::read_diag_reply(block.get(), size, kSequence, kInode, UNIX_DIAG_RQLEN, &queue, sizeof(queue));
  if (r != platform::diag_reply_t::kAnswered) {
    // Nothing copied from a reply that does not answer.
    unix_diag_rqlen untouched;
    std::memset(&untouched, 0xA5, sizeof(untouched));
    VX_FUZZ_CHECK(std::memcmp(&queue, &untouched, sizeof(queue)) == 0);
  }
  std::uint32_t peer = 0;
  (void)platform::read_diag_reply(block.get(), size, kSequence, kInode, UNIX_DIAG_PEER, &peer, sizeof(peer));
  return 0;
}
