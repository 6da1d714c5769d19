#include "net2/detail/memory.h"

#include <malloc.h>

// Present only when the sanitizer's runtime is linked in.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace net2 {
namespace detail {

void give_back_free_memory() {
  ::malloc_trim(0);
  if (&__sanitizer_purge_allocator) __sanitizer_purge_allocator();
}

}  // namespace detail
}  // namespace net2
