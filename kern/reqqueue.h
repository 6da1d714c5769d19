// Access to the base library's queue of requests.
#pragma once

#include "kern/lstr.h"

class if_hash_t;

namespace base_n {

// The two parts of a request that the queue walks: the link to the next
// request (null for the last of a queue; a request in no queue links to
// itself) and the bytes it holds.
class req_t {
 public:
  req_t() : next(this) {}
  explicit req_t(lstr_t bytes) : next(this), data(bytes) {}
  virtual ~req_t() {}

  req_t* next;
  lstr_t data;
};

// Queue of requests chained from head; head and tail are both set or both
// null. Callers serialise access.
class msg_queue_t {
 public:
  msg_queue_t() : head(nullptr), tail(nullptr) {}

  // The first request, or null for an empty queue.
  req_t* top() const;

  req_t* head;
  req_t* tail;
};

// Feeds the bytes of every queued request, in order, to the hash.
void hash_msg_queue(if_hash_t& hash, const msg_queue_t& queue);

}  // namespace base_n
