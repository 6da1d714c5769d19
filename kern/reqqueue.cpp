/*
 * Carries messages in singly linked chains and builds requests over borrowed, taken or copied
 * bytes. Messages enter at the tail through push or append and leave at the head through pop,
 * which clear also uses to destroy them. Next is null at the end of a queue and points to the
 * message itself outside one, so the chain walks here stop at either. The queue operations check
 * that head and tail agree before they touch the chain.
 */
#include "kern/reqqueue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/exceptions.h"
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

// The message after m, or null at the end of a chain.
inline msg_t* next_of(const msg_t* m) { return m->Next == m ? nullptr : m->Next; }

}  // namespace

// Relies on buffer being declared before data, since members are initialised in declaration order.
req_t::req_t(std::size_t n, int t) : tag(t), buffer(new char[n]), size(n), data(buffer) {}

req_t::req_t(lstr_t text, c_type how, int t)
    : tag(t), buffer(nullptr), size(text.size()), data(nullptr) {
  // buffer stays null, which makes is_ref() true and the destructor's delete[] a no-op. The
  // borrowed bytes must outlive the request.
  if (how == c_ref) {
    data = const_cast<char*>(text.data());
    return;
  }
  // At least one byte is allocated, so an empty copy still has a buffer and does not count as
  // borrowed.
  buffer = new char[size ? size : 1];
  if (size) std::memcpy(buffer, text.data(), size);
  data = buffer;
}

req_t::req_t(mbuf_t& buf, c_type how, int t)
    : tag(t), buffer(nullptr), size(buf.size()), data(nullptr) {
  switch (how) {
    case c_ref:
      data = buf.data();
      break;
    case c_take:
      // The buffer's storage comes from new[], as ours does.
      buffer = buf.buf;
      data = buffer;
      // Leaves the storage with one owner, else it would be freed twice. size was read in the
      // initialiser list, before buf is emptied.
      buf.buf = nullptr;
      buf.len = 0;
      buf.cap = 0;
      break;
    case c_copy:
      buffer = new char[size ? size : 1];
      if (size) std::memcpy(buffer, buf.data(), size);
      data = buffer;
      break;
    default:
      KERN_THROW(BUG_exception_shell_t, "attempt to create base_n::req_t of unknown type #%d",
                 static_cast<int>(how));
  }
}

req_t::~req_t() { delete[] buffer; }

msg_queue_t& msg_queue_t::operator=(msg_queue_t&& other) noexcept {
  // Without this test a self-move would destroy the queue's own messages.
  if (this != &other) {
    clear();
    head = other.head;
    tail = other.tail;
    other.head = other.tail = nullptr;
  }
  return *this;
}

req_t* msg_queue_t::top() const {
  check_queue(*this);
  return dynamic_cast<req_t*>(head);
}

bool msg_queue_t::empty() const {
  check_queue(*this);
  return head == nullptr;
}

void msg_queue_t::push(msg_t* m) {
  check_queue(*this);
  m->Next = nullptr;
  if (tail)
    tail->Next = m;
  else
    head = m;
  tail = m;
}

msg_t* msg_queue_t::pop() {
  check_queue(*this);
  msg_t* m = head;
  if (!m) return nullptr;
  head = next_of(m);
  // Both ends must become null together, or the next check_queue aborts.
  if (!head) tail = nullptr;
  // A popped message must not lead into the queue it left; count_msgs now sees it as a chain of
  // one.
  m->Next = m;
  return m;
}

void msg_queue_t::append(msg_queue_t& other) {
  check_queue(*this);
  check_queue(other);
  // With an empty other, the code below would set tail to null while head may still be set.
  if (!other.head) return;
  if (tail)
    tail->Next = other.head;
  else
    head = other.head;
  tail = other.tail;
  tail->Next = nullptr;
  other.head = other.tail = nullptr;
}

void msg_queue_t::clear() {
  while (msg_t* m = pop()) delete m;
}

void hash_msg_queue(if_hash_t& hash, const msg_queue_t& queue) {
  check_queue(queue);
  for (msg_t* m = queue.head; m; m = next_of(m)) {
    if (const req_t* r = dynamic_cast<const req_t*>(m)) hash.update(r->size, r->data);
  }
}

}  // namespace base_n

namespace net_n {

std::size_t count_msgs(const base_n::msg_t* m, std::size_t limit) {
  std::size_t n = 0;
  // The limit also bounds the walk: a chain of five with limit 3 is left after three messages.
  while (m && n < limit) {
    ++n;
    if (m->Next == m) break;
    m = m->Next;
  }
  return n;
}

std::size_t count_msgs(const base_n::msg_t* m) { return count_msgs(m, static_cast<std::size_t>(-1)); }

std::size_t msgs_size(const base_n::msg_t* m) {
  std::size_t total = 0;
  while (m) {
    if (const base_n::req_t* r = dynamic_cast<const base_n::req_t*>(m)) total += r->size;
    if (m->Next == m) break;
    m = m->Next;
  }
  return total;
}

}  // namespace net_n
