/*
 * Keeps a singly linked chain of heap-allocated requests and moves whole chains between queues by
 * relinking pointers, without copying bytes. The factories wrap one new request in a queue, which
 * callers then join, pop from or clear. Releasing a request runs its callback from the destructor,
 * so it has to be marked as sent before that. first_ and last_ are null together and the last
 * request's next_ is null; the loops and splices depend on both.
 */
#include "net2/request_queue.h"

#include <cstring>
#include <new>

#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "net2/detail/log.h"

namespace net2 {

namespace {

[[noreturn]] void broken(const char* text) { KERN_THROW(BUG_exception_shell_t, "%s", text); }

}  // namespace

// An exception leaving a destructor would terminate the program, so whatever the callback throws
// ends in the log. The empty check comes first because calling an empty boost::function throws.
request_queue_request::~request_queue_request() {
  if (callback_.empty()) return;
  try {
    callback_(sent_);
  } catch (...) {
    detail::log_swallowed_failure("[Request] Request callback handler has failed because of %s");
  }
}

request_queue& request_queue::operator=(request_queue&& o) noexcept {
  if (this != &o) {
    // The old requests are released first, so their callbacks run before the new chain is linked
    // in. The self check above keeps a self-move from destroying the queue's own requests.
    clear();
    first_ = o.first_;
    last_ = o.last_;
    o.first_ = o.last_ = nullptr;
  }
  return *this;
}

std::size_t request_queue::data_size() const {
  std::size_t n = 0;
  for (request* r = first_; r; r = r->next_) n += r->const_buffer().size();
  return n;
}

void request_queue::append(request_queue& other) {
  // Both guards protect the splice: an empty other would set last_ to null while first_ still
  // holds requests, and joining a queue to itself would link its tail back to its head.
  if (&other == this || other.empty()) return;
  if (empty()) {
    first_ = other.first_;
  } else {
    last_->next_ = other.first_;
  }
  last_ = other.last_;
  other.first_ = other.last_ = nullptr;
}

void request_queue::prepend(request_queue& other) {
  if (&other == this || other.empty()) return;
  if (empty()) {
    last_ = other.last_;
  } else {
    other.last_->next_ = first_;
  }
  first_ = other.first_;
  other.first_ = other.last_ = nullptr;
}

request_queue request_queue::pop_front() {
  if (empty()) broken("pop front for empty queue");
  request* r = first_;
  first_ = r->next_;
  // Taking the only request empties the queue, and a last_ left behind would point to a request
  // that now belongs to the returned queue.
  if (!first_) last_ = nullptr;
  r->next_ = nullptr;
  return request_queue(r);
}

void request_queue::clear() {
  while (first_) {
    request* r = first_;
    // The request is unlinked before it is deleted, because delete runs its callback; a callback
    // that looks at this queue then finds a consistent chain without the dying request.
    first_ = r->next_;
    if (!first_) last_ = nullptr;
    delete r;
  }
  last_ = nullptr;
}

void request_queue::mark_all_sent() {
  for (request* r = first_; r; r = r->next_) r->mark_as_send();
}

// ---------------------------------------------------------------- reserved

request_with_reserved_size::request_with_reserved_size(std::size_t size, const callback_t& callback)
    : request_queue_request(callback), size_(size) {
  // The bytes start directly behind the object, in the extra room that create() asks operator new
  // for, so a plain new would leave no room for them. The window starts empty.
  dummy_ = reinterpret_cast<char*>(this) + sizeof(*this);
  real_begin_ = real_end_ = dummy_;
}

request_with_reserved_size* request_with_reserved_size::create(std::size_t size,
                                                               const callback_t& callback) {
  return new (extra_tag(), size) request_with_reserved_size(size, callback);
}

boost::asio::const_buffer request_with_reserved_size::const_buffer() const {
  return boost::asio::const_buffer(real_begin_, static_cast<std::size_t>(real_end_ - real_begin_));
}

request_with_reserved_size::operator boost::asio::mutable_buffer() {
  return boost::asio::mutable_buffer(real_begin_, static_cast<std::size_t>(real_end_ - real_begin_));
}

void request_with_reserved_size::advance_end(std::size_t n) {
  // Compare offsets, not pointers, so that a huge n cannot wrap around.
  const std::size_t end = static_cast<std::size_t>(real_end_ - dummy_);
  // With size_ 10 and the end at offset 4, n may be at most 6; size_ - end cannot underflow
  // because the end never passes size_.
  if (n > size_ - end) broken("Check that we have not violated bottom bound of buffer's request");
  // The window has to hold at least one byte afterwards, so an n of 0 on a fresh request is
  // refused.
  if (end + n <= static_cast<std::size_t>(real_begin_ - dummy_))
    broken("Check that we have not violated real begin of request buffer");
  real_end_ += n;
}

void request_with_reserved_size::advance_begin(std::ptrdiff_t n) {
  const std::ptrdiff_t begin = real_begin_ - dummy_;
  // With the begin at offset 4 and the end at 10, n may run from -4 to 5: -5 would leave the
  // buffer, and 6 would empty the window.
  if (n < 0 && -n > begin) broken("Check that we have not violated top bound of buffer's request");
  if (n >= real_end_ - real_begin_) broken("Check that we have not violated real end of request buffer");
  real_begin_ += n;
}

// ------------------------------------------------------------------ cloned

request_from_cloned_data* request_from_cloned_data::create(const void* data, std::size_t size,
                                                           const callback_t& callback) {
  request_from_cloned_data* r = new (extra_tag(), size) request_from_cloned_data(size, callback);
  // The check lets data be null when size is 0.
  if (size) std::memcpy(r->bytes(), data, size);
  return r;
}

boost::asio::const_buffer request_from_cloned_data::const_buffer() const {
  return boost::asio::const_buffer(bytes(), size_);
}

request_from_cloned_data::operator boost::asio::mutable_buffer() {
  return boost::asio::mutable_buffer(bytes(), size_);
}

// ------------------------------------------------------------------- const

boost::asio::const_buffer request_from_const_data::const_buffer() const {
  return boost::asio::const_buffer(data_, size_);
}

request_from_const_data::operator boost::asio::mutable_buffer() {
  broken("mutable buffer not available for constant request");
}

// --------------------------------------------------------------- factories

request_queue make_reserved_request(std::size_t size, const request_queue::callback_t& callback) {
  return request_queue(request_with_reserved_size::create(size, callback));
}

request_queue make_cloned_request(const void* data, std::size_t size,
                                  const request_queue::callback_t& callback) {
  return request_queue(request_from_cloned_data::create(data, size, callback));
}

request_queue make_cloned_request(const char* text, const request_queue::callback_t& callback) {
  return make_cloned_request(text, std::strlen(text), callback);
}

request_queue make_const_request(const void* data, std::size_t size,
                                 const request_queue::callback_t& callback) {
  return request_queue(new request_from_const_data(data, size, callback));
}

request_queue make_const_request(const char* text, const request_queue::callback_t& callback) {
  return make_const_request(text, std::strlen(text), callback);
}

request_queue make_mutable_request(void* data, std::size_t size,
                                   const request_queue::callback_t& callback) {
  return request_queue(new request_from_mutable_data(data, size, callback));
}

request_queue make_mutable_request(char* text, const request_queue::callback_t& callback) {
  return make_mutable_request(text, std::strlen(text), callback);
}

request_queue make_sptr_request(const boost::shared_array<char>& data, std::size_t size,
                                const request_queue::callback_t& callback) {
  return request_queue(new request_from_sptr<boost::shared_array<char> >(data, size, callback));
}

request_queue make_sptr_request(const boost::shared_ptr<void>& data, std::size_t size,
                                const request_queue::callback_t& callback) {
  return request_queue(new request_from_sptr<boost::shared_ptr<void> >(data, size, callback));
}

request_queue clone_request_queue(const request_queue& source) {
  request_queue out;
  for (request_queue::request* r = source.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    // const_buffer() is virtual, so each kind of request ends up as an owned copy; of a reserved
    // request only the current window is taken, not its capacity.
    out.append(make_cloned_request(b.data(), b.size(), request_queue::callback_t()));
  }
  return out;
}

}  // namespace net2
