// Chief header of the base library: integer names and the root of its classes.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint32_t d_uint32_t;
typedef std::uint64_t d_uint64_t;
typedef std::int64_t d_int64_t;

// Virtual root of the base library's polymorphic objects, so that any of them
// can be deleted through an if_root_t pointer.
class if_root_t {
 public:
  virtual ~if_root_t() {}
};

class noncopyable_t {
 protected:
  noncopyable_t() {}
  ~noncopyable_t() {}

 private:
  noncopyable_t(const noncopyable_t&) = delete;
  noncopyable_t& operator=(const noncopyable_t&) = delete;
};
