// Giving freed memory back to the system after the server link let go of a
// large amount at once.
#pragma once

namespace net2 {
namespace detail {

// Returns the free pages of the heap to the system. The allocator keeps
// what a peak freed (a backlog of small sends, a large body) resident
// otherwise, until it is reused, which may be never. Under the address
// sanitizer, whose allocator stands in for the heap, its free pages go back
// the same way.
void give_back_free_memory();

}  // namespace detail
}  // namespace net2
