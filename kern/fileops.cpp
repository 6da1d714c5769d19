/*
 * Reads and replaces whole files and turns failures into typed exceptions whose text names the
 * path. Opening and reading go through the helpers of kern/fdio.h, which record the failed step
 * and its errno in a file_failure_t; raise_open_failure() turns that record into an exception.
 * lstr2file() takes a replacement object through create, write and commit, in that order, and on
 * request makes missing parent directories between two tries of create. errno is the shared
 * channel: it has to hold the right error when get_last_error() puts it into words.
 */
#include "kern/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/fdio.h"
#include "kern/file.h"

namespace {

using kern_n::file_failure_t;
using kern_n::file_step_t;

// The base library's text of a failed open: a missing file is told apart.
[[noreturn]] void raise_open_failure(const char* path, const file_failure_t& why) {
  // The recorded error goes back into errno because cleanup after the failed call may have changed
  // it.
  errno = why.err;
  if (why.step == file_step_t::not_regular)
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               "not a regular file");
  if (why.step == file_step_t::stat)
    KERN_THROW(io_error_exception_shell_t, "cannot get information about file \"%s\" because of %s",
               path, get_last_error().c_str());
  // Only an ENOENT of the open step gets this type; one met while getting file information has
  // already left through the branch above.
  if (why.err == ENOENT)
    KERN_THROW(noent_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               get_last_error().c_str());
  KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
             get_last_error().c_str());
}

void read_file_int(const if_memreader_t& reader, const char* path, size_t offset, size_t size) {
  struct stat st;
  file_failure_t why;
  platform::unique_fd_t fd = kern_n::open_regular_file(path, st, &why);
  if (!fd) raise_open_failure(path, why);
  const size_t fsize = static_cast<size_t>(st.st_size);
  if (size == size_t(-1)) {
    // The limit is for whole-file requests only: 4 GiB minus one byte passes, exactly 4 GiB is
    // refused. An explicit size is checked against the file's range alone.
    if (fsize >= (size_t(1) << 32))
      KERN_THROW(io_error_exception_shell_t, "file \"%s\" is too big to read", path);
    size = fsize;
  }
  if (offset != 0) {
    // An offset equal to the file size is refused even for zero bytes. Offset 0 skips this test,
    // so an empty file can still be read whole.
    if (offset >= fsize)
      KERN_THROW(invalid_io_range_exception_shell_t, "read start point is out of file \"%s\"", path);
    if (platform::retry_eintr([&] { return ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET); }) < 0)
      KERN_THROW(io_error_exception_shell_t, "cannot set file \"%s\" read pointer because of %s",
                 path, get_last_error().c_str());
  }
  // Written as a subtraction because offset + size could wrap around; testing size first keeps
  // fsize - size from wrapping too. With fsize 100 and size 40, offset 60 passes and 61 is
  // refused.
  if (size > fsize || offset > fsize - size)
    KERN_THROW(invalid_io_range_exception_shell_t, "cannot read after end of file \"%s\"", path);
  // Room is asked for only once the range is accepted, so a refused range leaves the sink as it
  // was.
  char* room = reader.extend(size);
  // One read() returns at most about 2 GiB on Linux: go on until all of it.
  int err = 0;
  const size_t done = platform::read_full(fd.get(), room, size, &err);
  if (err) {
    errno = err;
    KERN_THROW(io_error_exception_shell_t, "cannot read file \"%s\" because of %s", path,
               get_last_error().c_str());
  }
  // No error but too few bytes: the file became shorter after its size was taken.
  if (done != size)
    KERN_THROW(invalid_io_range_exception_shell_t, "short data has been readed from file \"%s\"",
               path);
}

void drop_tail_create_path(char* begin, char* end);

// Makes the directory named by begin, a NUL-terminated text whose NUL is at end. It and
// drop_tail_create_path() call each other, one level up per round, until a mkdir succeeds or fails
// with something other than ENOENT.
void create_path(char* begin, char* end) {
  auto make = [begin] { return platform::retry_eintr([begin] { return ::mkdir(begin, 0755); }); };
  if (make() == 0) return;
  if (errno == ENOENT) {
    drop_tail_create_path(begin, end);
    if (make() == 0) return;
  }
  KERN_THROW(dir_create_exception_shell_t, "cannot create directory <%s> because of %s", begin,
             get_last_error().c_str());
}

void drop_tail_create_path(char* begin, char* end) {
  // For "a/b/c.txt" the scan stops at the slash before c and leaves "a/b". If that fails with
  // ENOENT, the next round cuts it to "a", makes it, and "a/b" is tried again on the way back. A
  // scan that reaches begin has no parent left to make.
  char* p = end;
  while (p != begin && *p != '/') --p;
  if (p == begin)
    KERN_THROW(dir_create_exception_shell_t, "cannot create path because of parse failed");
  *p = 0;
  // The slash is put back on failure as well, since the outer levels go on using the same buffer.
  try {
    create_path(begin, p);
  } catch (...) {
    *p = '/';
    throw;
  }
  *p = '/';
}

// Makes the directory that holds path (every missing level, mode 0755).
void make_parent_dirs(const std::string& path) {
  std::string copy(path);
  // An empty path has no last character to point at: size() - 1 would wrap around.
  if (copy.empty())
    KERN_THROW(dir_create_exception_shell_t, "cannot create path because of parse failed");
  char* begin = &copy[0];
  drop_tail_create_path(begin, begin + copy.size() - 1);
}

}  // namespace

int open_existing_file(const char* path, int flags) {
  platform::unique_fd_t fd = kern_n::open_fd(path, flags);
  if (!fd) {
    // open_fd() leaves its error in errno, so the record is filled in by hand to share the texts
    // of raise_open_failure().
    file_failure_t why;
    why.step = file_step_t::open;
    why.err = errno;
    raise_open_failure(path, why);
  }
  // Ownership passes to the caller, who must close the descriptor.
  return fd.release();
}

void read_file(const if_memreader_t& reader, const char* path, size_t offset, size_t size) {
  KERN_POINT();
  try {
    read_file_int(reader, path, offset, size);
  } catch (d_exception_t_shell_t&) {
    throw;
  } catch (d_exception_t&) {
    throw;
  } catch (std::bad_alloc&) {
    // Stands before std::exception, its base class, or memory shortage would be reported with the
    // text of what() instead.
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               "no enough memory to store entire file");
  } catch (std::exception& e) {
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               e.what());
  }
}

void lstr2file(const lstr_t& path_s, const lstr_t& data, int flags) {
  KERN_POINT();
  const std::string path(path_s.data() ? path_s.data() : "", path_s.size());
  const char* p = path.c_str();
  kern_n::file_replacement_t file(path, (flags & LSTR2FILE_PRIVATE) ? 0600 : 0644);
  // Runs at most twice: a second try happens only after ENOENT with LSTR2FILE_MKDIRS set, and that
  // flag is cleared before the directories are made.
  while (!file.create()) {
    if (errno == ENOENT && (flags & LSTR2FILE_MKDIRS)) {
      flags &= ~LSTR2FILE_MKDIRS;  // directories are made at most once
      try {
        make_parent_dirs(path);
      } catch (dir_create_exception_shell_t& e) {
        const char* why = e.what();
        std::string text = why && *why ? why : "Unknown error while create directory";
        KERN_RETHROW(e, io_error_exception_shell_t, "cannot open file \"%s\" because of %s", p,
                     text.c_str());
      }
      continue;
    }
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", p,
               get_last_error().c_str());
  }
  if (!file.write(data.data(), data.size())) {
    // A failed write with errno 0 is taken as a short write, for which there is no system error to
    // describe.
    if (errno == 0)
      KERN_THROW(io_error_exception_shell_t, "short data has been written into file \"%s\"", p);
    KERN_THROW(io_error_exception_shell_t, "cannot write into file \"%s\" because of %s", p,
               get_last_error().c_str());
  }
  // Every replacement is synced, the directory entry included: a crash never
  // leaves an empty or partial file behind a rename.
  if (!file.commit()) {
    switch (file.failed_step()) {
      case file_step_t::sync:
        KERN_THROW(io_error_exception_shell_t, "cannot synchronize file \"%s\" because of %s", p,
                   get_last_error().c_str());
      // Reported as a write error because a delayed write failure can first show up at close.
      case file_step_t::close:
        KERN_THROW(io_error_exception_shell_t, "cannot write into file \"%s\" because of %s", p,
                   get_last_error().c_str());
      default:
        KERN_THROW(io_error_exception_shell_t, "cannot replace file \"%s\" because of %s", p,
                   get_last_error().c_str());
    }
  }
}

std::string& file2str(std::string& out, const char* path) {
  KERN_POINT();
  file_failure_t why;
  // The base library reads whole files of less than 4 GiB.
  const size_t before = out.size();
  bool ok;
  try {
    ok = kern_n::read_regular_file(path, out, (size_t(1) << 32) - 1, &why);
  } catch (std::bad_alloc&) {
    // Bytes may already have been appended, so out is cut back to its old length: on this failure
    // and on those below the caller keeps the earlier content unchanged.
    out.resize(before);
    KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" because of %s", path,
               "no enough memory to store entire file");
  }
  if (ok) return out;
  out.resize(before);
  errno = why.err;
  if (why.step == file_step_t::too_big)
    KERN_THROW(io_error_exception_shell_t, "file \"%s\" is too big to read", path);
  if (why.step == file_step_t::read)
    KERN_THROW(io_error_exception_shell_t, "cannot read file \"%s\" because of %s", path,
               get_last_error().c_str());
  raise_open_failure(path, why);
}

void create_uuid(char* out) {
  std::memset(out, 0, 37);
  const std::string text = create_uuid();
  // At most 36 bytes are copied, so the last of the 37 zeroed bytes stays as the terminator, and a
  // shorter text is padded with NULs.
  std::memcpy(out, text.data(), text.size() < 36 ? text.size() : 36);
}
