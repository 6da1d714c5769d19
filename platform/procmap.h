// Size of the process's mapped memory, from the kernel's map of the process.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Sum of (end - start) over the map lines of the given text. Each line
// starts with "start-end" in hexadecimal (the /proc/<pid>/maps layout);
// lines that do not parse, or whose start is not below the end, add nothing.
std::uint64_t mapped_bytes_of_text(const std::string& text);

// The same for the calling process (/proc/self/maps by default). A map that
// cannot be read counts what was read so far.
std::uint64_t mapped_bytes(const char* path = "/proc/self/maps");

}  // namespace platform
