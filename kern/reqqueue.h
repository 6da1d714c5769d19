// Messages of the base library's message-based I/O and the queue that
// carries them.
//
// A message is moved between queues by pointer and never copied. A request
// (req_t) is a message with bytes that it owns, borrows or copies. A queue
// owns what it holds: destroying or clearing it destroys the messages left.
//
//   base_n::msg_queue_t q;
//   q.push(new base_n::req_t(lstr_t("abc"), base_n::req_t::c_copy, 7));
//   base_n::msg_queue_t out = std::move(q);   // q is empty now
#pragma once

#include "kern/amtypes.h"
#include "kern/lstr.h"

class if_hash_t;

namespace base_n {

class msg_t : public virtual if_root_t, public virtual noncopyable_t {
 public:
  // A message in no queue links to itself.
  msg_t() : Next(this) {}
  ~msg_t() override {}

  // The following message; null for the last one of a queue.
  msg_t* Next;
};

// Request buffer: tag, owned storage (or none when borrowed), size, data.
class req_t : public msg_t {
 public:
  enum c_type { c_ref = 0, c_take = 1, c_copy = 2 };

  req_t() : tag(0), buffer(nullptr), size(0), data(nullptr) {}
  // size uninitialised bytes of its own.
  req_t(std::size_t size, int tag);
  // c_ref borrows the slice's bytes; any other value copies them.
  req_t(lstr_t text, c_type how, int tag);
  // c_ref borrows, c_take takes the storage and empties buf, c_copy copies.
  req_t(mbuf_t& buf, c_type how, int tag);
  // A borrowed slice with tag 0.
  explicit req_t(lstr_t text) : req_t(text, c_ref, 0) {}
  ~req_t() override;

  virtual bool is_ref() const { return buffer == nullptr; }

  // The bytes as a slice.
  lstr_t text() const { return lstr_t(size, data); }

  int tag;
  char* buffer;
  std::size_t size;
  char* data;
};

// Queue of messages held as head and tail; both null or both set. Moving a
// queue moves the chain; callers serialise access.
class msg_queue_t {
 public:
  msg_queue_t() : head(nullptr), tail(nullptr) {}
  msg_queue_t(msg_queue_t&& other) noexcept : head(other.head), tail(other.tail) {
    other.head = other.tail = nullptr;
  }
  msg_queue_t& operator=(msg_queue_t&& other) noexcept;
  msg_queue_t(const msg_queue_t&) = delete;
  msg_queue_t& operator=(const msg_queue_t&) = delete;
  ~msg_queue_t() { clear(); }

  // The first request, or null for an empty queue (or a plain message first).
  req_t* top() const;
  bool empty() const;
  // Appends a message that is in no queue; the queue owns it from now on.
  void push(msg_t* m);
  // Takes the first message out; it links to itself again. Null when empty.
  msg_t* pop();
  // Appends every message of other, leaving it empty.
  void append(msg_queue_t& other);
  // Destroys every message held.
  void clear();

  msg_t* head;
  msg_t* tail;
};

// Feeds the bytes of every queued request, in order, to the hash.
void hash_msg_queue(if_hash_t& hash, const msg_queue_t& queue);

}  // namespace base_n

namespace net_n {

// Messages in the chain from m (following Next until null or a message that
// links to itself), at most limit; 0 for null or a limit of 0.
std::size_t count_msgs(const base_n::msg_t* m, std::size_t limit);
std::size_t count_msgs(const base_n::msg_t* m);
// Sum of the requests' sizes along the chain; plain messages add nothing.
std::size_t msgs_size(const base_n::msg_t* m);

}  // namespace net_n
