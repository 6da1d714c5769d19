// How the process gives memory back to the system.
//
// glibc's allocator keeps what it freed: blocks of the heap stay resident
// until they are reused, and once a large block it had mapped apart is
// freed, it raises the size it maps apart from, so that later blocks of
// that size come from the heap and stay too. A daemon that now and then
// holds a large request, answer or stored queue would keep its peaks for
// good. The allocators of the BSDs give such memory back by themselves.
#pragma once

#include <cstddef>

namespace platform {

// Blocks of `threshold` bytes and more get mappings of their own, given back
// to the system as soon as they are freed, whatever was freed before.
// Called once at start-up, before other threads run.
void map_large_blocks(std::size_t threshold);

// Returns the free pages of the heap to the system. Under the address
// sanitizer, whose allocator stands in for the heap, its free pages go back
// the same way.
void give_back_free_memory();

}  // namespace platform
