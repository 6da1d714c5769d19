// Sequential file I/O, plain or gzip-compressed, and whole-file save/restore.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kern/amtypes.h"
#include "kern/lstr.h"

class file_io_t : public virtual if_root_t, private noncopyable_t {
 public:
  class impl_t;

  // Flags of save.
  enum {
    SAVE_PRIVATE = 1,  // file 0600, directories 0700 (else 0644 and 0755)
    SAVE_GZIP = 2,     // gzip at level 9
    SAVE_MKDIRS = 4,   // create the missing directories above the file
  };

  // "-" is standard input when opened and standard output when created.
  explicit file_io_t(const char* path);
  explicit file_io_t(const std::string& path);
  ~file_io_t() override;

  file_io_t& create(bool compressed, int mode);
  file_io_t& open(bool compressed);

  // Reads len bytes. With got, a short read stores the count (all ones on
  // failure) instead of raising; any short read leaves the file closed.
  void read_data(void* buf, size_t len, size_t* got = nullptr);
  void write_data(const void* buf, size_t len);
  void seek(size_t offset, int whence);
  // Closes the file; errors of the close are logged, not raised.
  virtual void close(bool from_destructor = false);

  const std::string& path() const { return path_; }

  // Replaces the file by data (temporary file, sync and rename); raises when
  // any step, the final flush included, fails.
  static void save(const char* path, lstr_t data, int flags);
  // Appends the whole file to out; compressed reads gzip and plain files.
  // More than limit bytes (after inflating) are refused as too big without
  // being read or inflated any further.
  static void restore(const char* path, mbuf_t& out, bool compressed, size_t limit = size_t(-1));

 private:
  void create_impl(int fd, bool compressed);
  // Closes and raises when closing (a gzip stream's final flush included)
  // fails.
  void close_checked();

  std::string path_;
  bool read_only_;
  std::unique_ptr<impl_t> impl_;
};
