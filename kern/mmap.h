// A whole file mapped into memory for the time of one operation.
#pragma once

#include <cstddef>

#include "kern/amtypes.h"

class kmmap_t : public if_root_t, private noncopyable_t {
 public:
  // Maps the existing file read-only or writable (shared with the file).
  // A writable mapping may first append extend zero bytes to the file.
  kmmap_t(const char* path, bool read_only, size_t extend);
  ~kmmap_t() override;

  // First mapped byte; (void*)-1 (MAP_FAILED) when nothing is mapped (empty
  // file).
  void* address;
  // File length when mapped, extension included.
  size_t length;
};
