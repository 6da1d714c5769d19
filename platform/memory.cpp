#include "platform/memory.h"

#include <malloc.h>

// Present only when the sanitizer's runtime is linked in.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace platform {

void map_large_blocks(std::size_t threshold) {
  // Setting the threshold also stops glibc from raising it (and the heap's
  // trim threshold with it) after each large block freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(threshold));
}

void give_back_free_memory() {
  ::malloc_trim(0);
  if (&__sanitizer_purge_allocator) __sanitizer_purge_allocator();
}

}  // namespace platform
