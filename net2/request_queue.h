// The unit of data that the layers of the server link hand to each other:
// an ordered list of requests, each one run of bytes with an optional
// completion callback. A queue is moved, never shared or copied, so every
// request has exactly one owner; the callback runs once, when the request is
// released, with true only when the request was marked as sent.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/function.hpp>
#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>

namespace net2 {

class request_queue;

class request_queue_request {
 public:
  typedef boost::function<void(bool)> callback_t;

  explicit request_queue_request(const callback_t& callback)
      : callback_(callback), next_(nullptr), sent_(false) {}
  request_queue_request(const request_queue_request&) = delete;
  request_queue_request& operator=(const request_queue_request&) = delete;

  // The request's bytes.
  virtual boost::asio::const_buffer const_buffer() const = 0;
  // The request's bytes for writing; a constant request raises BUG_exception.
  virtual operator boost::asio::mutable_buffer() = 0;
  // Calls the callback with the sent flag; a throwing callback is logged.
  virtual ~request_queue_request();

  void mark_as_send() { sent_ = true; }
  bool has_callback() const { return !callback_.empty(); }
  // Replaces the callback (the old one is dropped without a call).
  void set_callback(const callback_t& callback) { callback_ = callback; }
  // Hands this request's callback to other, which must have none; this
  // request is left without one.
  void move_callback_to(request_queue_request& other) {
    other.callback_.swap(callback_);
    callback_.clear();
  }
  bool is_sent() const { return sent_; }
  request_queue_request* next() const { return next_; }

  // The kinds that keep their bytes in the request's own allocation are
  // made with room behind the object.
  struct extra_tag {};
  static void* operator new(std::size_t n) { return ::operator new(n); }
  static void* operator new(std::size_t n, extra_tag, std::size_t extra) {
    return ::operator new(n + extra);
  }
  static void operator delete(void* p) { ::operator delete(p); }
  static void operator delete(void* p, extra_tag, std::size_t) { ::operator delete(p); }

 private:
  friend class request_queue;
  callback_t callback_;
  request_queue_request* next_;
  bool sent_;
};

class request_queue {
 public:
  typedef request_queue_request request;
  typedef request::callback_t callback_t;

  request_queue() : first_(nullptr), last_(nullptr) {}
  // Takes ownership of r (null gives an empty queue).
  explicit request_queue(request* r) : first_(r), last_(r) {
    if (r) r->next_ = nullptr;
  }
  request_queue(request_queue&& o) noexcept : first_(o.first_), last_(o.last_) {
    o.first_ = o.last_ = nullptr;
  }
  // Releases what this queue held, then takes o's requests.
  request_queue& operator=(request_queue&& o) noexcept;
  request_queue(const request_queue&) = delete;
  request_queue& operator=(const request_queue&) = delete;
  ~request_queue() { clear(); }

  bool empty() const { return first_ == nullptr; }
  std::size_t data_size() const;
  request* first() const { return first_; }
  request* last() const { return last_; }

  // Moves every request of other behind the last one.
  void append(request_queue& other);
  void append(request_queue&& other) { append(other); }
  // Moves every request of other in front of the first one, in order.
  void prepend(request_queue& other);
  void prepend(request_queue&& other) { prepend(other); }
  // Detaches the first request as a queue of one; an empty queue raises
  // BUG_exception.
  request_queue pop_front();
  // Releases every request, first to last.
  void clear();
  // Marks every request as sent.
  void mark_all_sent();

 private:
  request* first_;
  request* last_;
};

// A buffer owned by the request with a window [real_begin_, real_end_) that
// grows at the end as bytes are written and can give up or take back room
// at the front.
class request_with_reserved_size : public request_queue_request {
 public:
  static request_with_reserved_size* create(std::size_t size, const callback_t& callback);

  boost::asio::const_buffer const_buffer() const override;
  operator boost::asio::mutable_buffer() override;

  // Moves the window's end by n bytes; it must stay inside the buffer and
  // after the window's begin.
  void advance_end(std::size_t n);
  // Moves the window's begin by n bytes (negative: back towards the buffer
  // start); it must stay inside the buffer and before the window's end.
  void advance_begin(std::ptrdiff_t n);

  std::size_t capacity() const { return size_; }

 private:
  request_with_reserved_size(std::size_t size, const callback_t& callback);

  std::size_t size_;
  char* dummy_;
  char* real_begin_;
  char* real_end_;
};

// A copy of the given bytes, owned by the request.
class request_from_cloned_data : public request_queue_request {
 public:
  static request_from_cloned_data* create(const void* data, std::size_t size,
                                          const callback_t& callback);

  boost::asio::const_buffer const_buffer() const override;
  operator boost::asio::mutable_buffer() override;

 private:
  request_from_cloned_data(std::size_t size, const callback_t& callback)
      : request_queue_request(callback), size_(size) {}
  char* bytes() const { return reinterpret_cast<char*>(const_cast<request_from_cloned_data*>(this)) + sizeof(*this); }
  std::size_t size_;
};

// The caller's bytes, not copied; the caller keeps them alive until the
// request is released.
class request_from_const_data : public request_queue_request {
 public:
  request_from_const_data(const void* data, std::size_t size, const callback_t& callback)
      : request_queue_request(callback), data_(data), size_(size) {}
  boost::asio::const_buffer const_buffer() const override;
  operator boost::asio::mutable_buffer() override;

 private:
  const void* data_;
  std::size_t size_;
};

// The caller's writable bytes, not copied.
class request_from_mutable_data : public request_queue_request {
 public:
  request_from_mutable_data(void* data, std::size_t size, const callback_t& callback)
      : request_queue_request(callback), data_(data), size_(size) {}
  boost::asio::const_buffer const_buffer() const override {
    return boost::asio::const_buffer(data_, size_);
  }
  operator boost::asio::mutable_buffer() override { return boost::asio::mutable_buffer(data_, size_); }

 private:
  void* data_;
  std::size_t size_;
};

// Bytes shared through a smart pointer that the request keeps alive.
template <class P>
class request_from_sptr : public request_queue_request {
 public:
  request_from_sptr(const P& p, std::size_t size, const callback_t& callback)
      : request_queue_request(callback), ptr_(p), size_(size) {}
  boost::asio::const_buffer const_buffer() const override {
    return boost::asio::const_buffer(ptr_.get(), size_);
  }
  operator boost::asio::mutable_buffer() override {
    return boost::asio::mutable_buffer(ptr_.get(), size_);
  }

 private:
  P ptr_;
  std::size_t size_;
};

request_queue make_reserved_request(std::size_t size, const request_queue::callback_t& callback);
request_queue make_cloned_request(const void* data, std::size_t size,
                                  const request_queue::callback_t& callback);
request_queue make_cloned_request(const char* text, const request_queue::callback_t& callback);
request_queue make_const_request(const void* data, std::size_t size,
                                 const request_queue::callback_t& callback);
request_queue make_const_request(const char* text, const request_queue::callback_t& callback);
request_queue make_mutable_request(void* data, std::size_t size,
                                   const request_queue::callback_t& callback);
request_queue make_mutable_request(char* text, const request_queue::callback_t& callback);
request_queue make_sptr_request(const boost::shared_array<char>& data, std::size_t size,
                                const request_queue::callback_t& callback);
request_queue make_sptr_request(const boost::shared_ptr<void>& data, std::size_t size,
                                const request_queue::callback_t& callback);

// A queue of cloned requests with the bytes of every request of source, in
// order, without callbacks. source is not changed.
request_queue clone_request_queue(const request_queue& source);

}  // namespace net2
