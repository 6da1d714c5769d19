// Whole-file reads and writes, directory trees and serialised UUID creation.
#pragma once

#include <cstddef>
#include <string>

#include "kern/amtypes.h"
#include "kern/lstr.h"
#include "kern/uuid.h"

// Memory sink of whole-file reads: hands out room for n more bytes at the end
// of its sink; the bytes written there become part of the sink's content.
class if_memreader_t : public virtual if_root_t {
 public:
  virtual ~if_memreader_t() {}
  virtual char* extend(size_t n) const = 0;
};

// Flags of lstr2file.
enum {
  LSTR2FILE_SYNC = 1,     // kept for callers: every replacement is synced now
  LSTR2FILE_MKDIRS = 2,   // create missing directories above the file (0755)
  LSTR2FILE_PRIVATE = 4,  // mode 0600 instead of 0644
};

// Appends size bytes of the file from offset to the reader's sink; size
// all ones (size_t(-1)) stands for the file's size. Raises noent_exception
// for a missing file, invalid_io_range_exception for a range outside it and
// io_error_exception otherwise.
void read_file(const if_memreader_t& reader, const char* path, size_t offset, size_t size);

// Opens an existing file (close-on-exec added to flags, EINTR retried) and
// returns its descriptor. Raises noent_exception for a missing file and
// io_error_exception otherwise, both "cannot open file ...".
int open_existing_file(const char* path, int flags);

// Replaces the file at path by exactly data through the atomic replacement
// of kern/fdio.h, so a failure leaves the old file whole.
void lstr2file(const lstr_t& path, const lstr_t& data, int flags);

// Appends the whole file (a regular file below 4 GiB) to out, through the
// whole-file reader of kern/fdio.h.
std::string& file2str(std::string& out, const char* path);

// New UUID text (36 characters and a NUL) into out, which holds 37 bytes;
// calls are serialised process-wide (the text form is in kern/uuid.h).
void create_uuid(char* out);
