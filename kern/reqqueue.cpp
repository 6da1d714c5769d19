#include "kern/reqqueue.h"

#include <cstdio>
#include <cstdlib>

#include "kern/md5.h"

namespace base_n {

namespace {

// A half-set queue means memory corruption somewhere: stop at once rather
// than walk it.
void check_queue(const msg_queue_t& q) {
  if ((q.head == nullptr) != (q.tail == nullptr)) {
    fputs("Queue inconsistency detected!\n", stderr);
    abort();
  }
}

}  // namespace

req_t* msg_queue_t::top() const {
  check_queue(*this);
  return head;
}

void hash_msg_queue(if_hash_t& hash, const msg_queue_t& queue) {
  check_queue(queue);
  for (req_t* r = queue.head; r;) {
    hash.update(r->data.size(), r->data.data());
    if (r->next == r) break;
    r = r->next;
  }
}

}  // namespace base_n
