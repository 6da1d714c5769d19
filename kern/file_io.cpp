/*
 * Reads and writes files as plain bytes or as a gzip stream behind one interface. file_io_t checks
 * that it was opened and in which direction, then passes each call to a back end: io_plain_t works
 * on a descriptor, io_compr_t on a zlib handle. An object is opened once, by create() or open(),
 * and the path "-" stands for standard output or input. A back end that fails or meets the end
 * while reading closes itself through its owner. save() and restore() handle whole buffers on top
 * of this, with save() putting gzip data in place by an atomic replacement.
 */
#include "kern/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "kern/conv.h"
#include "kern/error_report.h"
#include "kern/exceptions.h"
#include "kern/fdio.h"
#include "kern/file.h"
#include "kern/fileops.h"
#include "kern/logger.h"
#include "kern/products.h"
#include "kern/zstream.h"

// Base of the two back ends. It holds references to the owner and the owner's path, so a back end
// must not outlive its file_io_t.
class file_io_t::impl_t : public if_root_t {
 public:
  impl_t(file_io_t& owner) : owner_(owner), path_(owner.path_) {}
  virtual void write_data(const void* buf, size_t len) = 0;
  virtual void read_data(void* buf, size_t len, size_t* got) = 0;
  virtual void seek(size_t offset, int whence) = 0;
  virtual void close(bool from_destructor) = 0;
  // Closes and raises when closing fails (for callers that must know that
  // everything reached the file).
  virtual void close_checked() = 0;

 protected:
  // The logging side of every catch-all of the base library.
  static void report(const char* text, const d_exception_t_shell_t* e) {
    pretty_print_exception(LL_ERROR, nullptr, text, e);
  }
  template <class F>
  static void swallow(F f) {
    // Lets close() run without raising: the failure is logged and dropped. The order of the
    // handlers matters, since the general std::exception one would otherwise take bad_alloc. With
    // no_catch_all set, an exception of unknown type goes on to the caller.
    try {
      f();
    } catch (d_exception_t_shell_t& e) {
      report(e.what(), &e);
    } catch (std::bad_alloc&) {
      report(no_memory_error, nullptr);
    } catch (std::exception& e) {
      report(e.what(), nullptr);
    } catch (...) {
      if (_d_exception_t::no_catch_all) throw;
      report(general_error, nullptr);
    }
  }

  file_io_t& owner_;
  const std::string& path_;
};

namespace {

// gzread and gzwrite return their count as an int, so a single call may not ask for more than
// INT_MAX bytes.
const size_t max_gz_chunk = INT_MAX;

class io_plain_t : public file_io_t::impl_t {
 public:
  io_plain_t(file_io_t& owner, int fd) : impl_t(owner), fd_(fd) {}
  ~io_plain_t() override {
    if (fd_) close(true);
  }

  void write_data(const void* buf, size_t len) override {
    if (!fd_)
      KERN_THROW(BUG_exception_shell_t, "cannot write into closed file \"%s\"", path_.c_str());
    int err = 0;
    if (platform::write_all(fd_.get(), buf, len, &err) != len) {
      // A short write without an error code is reported as EIO, so that the message does not name
      // a success.
      errno = err ? err : EIO;
      // The text is taken before the close, which may change errno. close() only logs its own
      // failure, so the write error is the one that is raised.
      std::string why = get_last_error();
      owner_.close(false);
      KERN_THROW(write_io_error_exception_shell_t, "cannot write into plain file \"%s\" because of %s",
                 path_.c_str(), why.c_str());
    }
  }

  // Reads exactly len bytes or closes the file. With got set, nothing is raised for a short read:
  // *got is the count at the end of the data, or size_t(-1) after an error. Without got both cases
  // raise. If 10 bytes are left and 64 are asked for, *got becomes 10 and the file is closed, so a
  // further read raises; callers must stop at the first short count.
  void read_data(void* buf, size_t len, size_t* got) override {
    if (!fd_)
      KERN_THROW(BUG_exception_shell_t, "cannot read from closed plain file \"%s\"", path_.c_str());
    int err = 0;
    const size_t done = platform::read_full(fd_.get(), buf, len, &err);
    if (done == len) {
      if (got) *got = len;
      return;
    }
    errno = err;
    std::string why = err ? get_last_error() : std::string();
    {
      // A caller that passed got learns of the error only through size_t(-1) and errno, so the
      // close must not disturb errno.
      errno_guard_t keep;
      owner_.close(false);
    }
    if (got) {
      *got = err ? size_t(-1) : done;
      return;
    }
    if (err)
      KERN_THROW(read_io_error_exception_shell_t, "cannot read from plain file \"%s\" because of %s",
                 path_.c_str(), why.c_str());
    KERN_THROW(eof_io_exception_shell_t, "unexpected end of plain file \"%s\" during read",
               path_.c_str());
  }

  void seek(size_t offset, int whence) override {
    if (!fd_)
      KERN_THROW(BUG_exception_shell_t, "cannot seek closed plain file \"%s\"", path_.c_str());
    if (::lseek(fd_.get(), static_cast<off_t>(offset), whence) < 0)
      KERN_THROW(read_io_error_exception_shell_t, "cannot seek plain file \"%s\" because of %s",
                 path_.c_str(), get_last_error().c_str());
  }

  void close(bool) override {
    swallow([this] { close_checked(); });
  }

  void close_checked() override {
    if (const int err = fd_.close()) {
      errno = err;
      KERN_THROW(close_io_error_exception_shell_t, "cannot close plain file \"%s\" because of %s",
                 path_.c_str(), get_last_error().c_str());
    }
  }

 private:
  platform::unique_fd_t fd_;
};

class io_compr_t : public file_io_t::impl_t {
 public:
  // gz_ stays null until attach() succeeds, so destroying an object whose attach() failed closes
  // nothing. direction_ is the operation name handed to the zlib error check.
  io_compr_t(file_io_t& owner, bool reading) : impl_t(owner), gz_(nullptr) {
    direction_ = reading ? "inflate" : "deflate";
  }
  ~io_compr_t() override {
    if (gz_) close(true);
  }

  // Takes over fd in either case: on success gzclose will close it, on failure it is closed here
  // before the exception leaves. Data is written at compression level 9.
  void attach(int fd, bool reading) {
    gz_ = ::gzdopen(fd, reading ? "rb" : "wb9");
    if (!gz_) {
      platform::unique_fd_t closed(fd);
      closed.reset();
      raise_error(Z_STREAM_ERROR, "Cannot open compresed file \"" + path_ + "\"");
    }
  }

  void write_data(const void* buf, size_t len) override {
    if (!gz_)
      KERN_THROW(BUG_exception_shell_t, "cannot write into closed compresed file \"%s\"",
                 path_.c_str());
    const char* p = static_cast<const char*>(buf);
    while (len) {
      // 3 GiB goes out as one chunk of 2147483647 bytes and one of 1073741825. The loop advances
      // by what zlib took, not by the chunk asked for.
      unsigned chunk = static_cast<unsigned>(len < max_gz_chunk ? len : max_gz_chunk);
      int n = ::gzwrite(gz_, p, chunk);
      if (n <= 0) raise_error(Z_ERRNO, "cannot write data into compresed file \"" + path_ + "\"");
      p += n;
      len -= static_cast<size_t>(n);
    }
  }

  // Keeps the same contract for got as the plain back end, including the close at the first short
  // read. A positive count below want is not the end: the loop goes on until zlib returns 0 or an
  // error.
  void read_data(void* buf, size_t len, size_t* got) override {
    if (!gz_)
      KERN_THROW(BUG_exception_shell_t, "cannot read from closed compresed file \"%s\"",
                 path_.c_str());
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
      size_t want = len - done;
      int n = ::gzread(gz_, p + done, static_cast<unsigned>(want < max_gz_chunk ? want : max_gz_chunk));
      if (n == 0) {
        // zlib reports input that ends inside a gzip stream as a plain end
        // of data; a truncated file is a read error, not a shorter file.
        int code = Z_OK;
        ::gzerror(gz_, &code);
        // Turning the count into -1 sends the truncated stream down the error path below, so got
        // receives size_t(-1) and not the bytes read so far.
        if (code == Z_BUF_ERROR) n = -1;
      }
      if (n == 0) {
        {
          errno_guard_t keep;
          owner_.close(false);
        }
        if (got) {
          *got = done;
          return;
        }
        KERN_THROW(eof_io_exception_shell_t, "unexpected end of compresed file \"%s\" during read",
                   path_.c_str());
      }
      if (n < 0) {
        int code = Z_ERRNO;
        // Both texts are copied before the close: zlib's message belongs to the handle, which
        // gzclose frees.
        std::string ztext = ::gzerror(gz_, &code);
        std::string syserr = get_last_error();
        {
          errno_guard_t keep;
          owner_.close(false);
        }
        if (got) {
          *got = size_t(-1);
          return;
        }
        raise_with(code, "cannot read data from compresed file \"" + path_ + "\"", ztext);
      }
      done += static_cast<size_t>(n);
    }
    if (got) *got = len;
  }

  void seek(size_t offset, int whence) override {
    if (!gz_)
      KERN_THROW(BUG_exception_shell_t, "cannot seek closed compresed file \"%s\"", path_.c_str());
    // gzseek does not support SEEK_END, as the uncompressed length is not known without reading
    // the whole stream.
    if (whence == SEEK_END)
      KERN_THROW(BUG_exception_shell_t, "cannot seek from SEEK_END on compresed file \"%s\"",
                 path_.c_str());
    if (::gzseek(gz_, static_cast<z_off_t>(offset), whence) < 0)
      raise_error(Z_ERRNO, "cannot seek in compresed file \"" + path_ + "\"");
  }

  void close(bool) override {
    swallow([this] { close_checked(); });
  }

  void close_checked() override {
    if (!gz_) return;
    gzFile gz = gz_;
    // Cleared before gzclose, which frees the handle even when it reports an error; the destructor
    // then finds nothing left to close, and a second close does nothing.
    gz_ = nullptr;
    // gzclose writes the rest of the stream: its result tells whether the
    // file is complete.
    int rc = ::gzclose(gz);
    if (rc != Z_OK) {
      // The handle is gone by now, so gzerror cannot be asked; the text comes from errno or from
      // the code itself.
      std::string ztext = rc == Z_ERRNO ? get_last_error() : std::string(::zError(rc));
      raise_with(rc, "cannot close compresed file \"" + path_ + "\"", ztext);
    }
  }

 private:
  // The message is text, " because of " and zlib's own text for the handle.
  [[noreturn]] void raise_error(int code, const std::string& text) {
    std::string ztext;
    if (gz_) {
      ztext = ::gzerror(gz_, &code);
    } else {
      code = Z_STREAM_ERROR;
      ztext = ::zError(Z_STREAM_ERROR);
    }
    raise_with(code, text, ztext);
  }

  // The check is expected to raise for the given code. The throw after it keeps the promise of
  // [[noreturn]] should the check come back.
  [[noreturn]] void raise_with(int code, const std::string& text, const std::string& ztext) {
    std::string msg = text + " because of " + ztext;
    base_n::z_stream_t::check(code, direction_, msg.c_str(), 0, 1);
    KERN_THROW(BUG_exception_shell_t, "assertion failed: continued after error");
  }

  gzFile gz_;
  const char* direction_;
};

}  // namespace

file_io_t::file_io_t(const char* path) : path_(path ? path : ""), read_only_(true) {}

file_io_t::file_io_t(const std::string& path) : path_(path), read_only_(true) {}

// The back end is destroyed here, while path_, which it refers to, still exists. Errors of this
// close are only logged, so a writer that must know whether its data arrived calls close_checked()
// first.
file_io_t::~file_io_t() {
  if (impl_) {
    try {
      close(true);
    } catch (...) {
      // close(true) only raises for a missing back end, which is present here.
    }
    impl_.reset();
  }
}

file_io_t& file_io_t::create(bool compressed, int mode) {
  KERN_POINT();
  if (impl_) KERN_THROW(BUG_exception_shell_t, "file \"%s\" is created already", path_.c_str());
  int fd;
  if (path_ != "-") {
    // The result is not looked at: if the old file could not be removed, the exclusive open below
    // fails and reports it.
    platform::retry_eintr([this] { return ::unlink(path_.c_str()); });
    errno = 0;
  }
  // Must be set before create_impl(), which picks inflating or deflating by it.
  read_only_ = false;
  if (path_ == "-") {
    fd = 1;
  } else {
    // The name was just emptied: a link or file someone placed there since
    // is refused, never followed or truncated.
    fd = kern_n::open_fd(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode))
             .release();
    if (fd < 0)
      KERN_THROW(creat_io_error_exception_shell_t, "cannot create file \"%s\" because of %s",
                 path_.c_str(), get_last_error().c_str());
  }
  create_impl(fd, compressed);
  return *this;
}

// Opens without O_NONBLOCK, so a FIFO makes the call wait for a writer.
file_io_t& file_io_t::open(bool compressed) {
  KERN_POINT();
  if (impl_) KERN_THROW(BUG_exception_shell_t, "file \"%s\" is opened already", path_.c_str());
  read_only_ = true;
  int fd;
  if (path_ == "-") {
    fd = 0;
  } else {
    fd = kern_n::open_fd(path_.c_str(), O_RDONLY).release();
    if (fd < 0)
      KERN_THROW(open_io_error_exception_shell_t, "cannot open file \"%s\" because of %s",
                 path_.c_str(), get_last_error().c_str());
  }
  create_impl(fd, compressed);
  return *this;
}

// Hands fd over to the new back end. The compressed one is stored only after attach() has
// succeeded, so a failure leaves impl_ empty and the object still counts as not opened.
void file_io_t::create_impl(int fd, bool compressed) {
  if (!compressed) {
    impl_.reset(new io_plain_t(*this, fd));
    return;
  }
  std::unique_ptr<io_compr_t> c(new io_compr_t(*this, read_only_));
  c->attach(fd, read_only_);
  impl_ = std::move(c);
}

void file_io_t::read_data(void* buf, size_t len, size_t* got) {
  if (!impl_)
    KERN_THROW(BUG_exception_shell_t, "attempt to read from closed file \"%s\"", path_.c_str());
  if (!read_only_)
    KERN_THROW(BUG_exception_shell_t, "attempt to read from write only file \"%s\"", path_.c_str());
  impl_->read_data(buf, len, got);
}

void file_io_t::write_data(const void* buf, size_t len) {
  if (!impl_)
    KERN_THROW(BUG_exception_shell_t, "attempt to write to closed file \"%s\"", path_.c_str());
  if (read_only_)
    KERN_THROW(BUG_exception_shell_t, "attempt to write to read only file \"%s\"", path_.c_str());
  impl_->write_data(buf, len);
}

void file_io_t::seek(size_t offset, int whence) {
  if (!impl_)
    KERN_THROW(BUG_exception_shell_t, "cannot seek file \"%s\" because of it is closed already",
               path_.c_str());
  impl_->seek(offset, whence);
}

// impl_ is kept after the close. The check here therefore catches an object that was never opened,
// while reads and writes after a close are refused by the back end, and create() or open() cannot
// be called again.
void file_io_t::close(bool from_destructor) {
  if (!impl_)
    KERN_THROW(BUG_exception_shell_t, "cannot close file \"%s\" because of it is closed already",
               path_.c_str());
  impl_->close(from_destructor);
}

void file_io_t::close_checked() {
  if (!impl_)
    KERN_THROW(BUG_exception_shell_t, "cannot close file \"%s\" because of it is closed already",
               path_.c_str());
  impl_->close_checked();
}

// Plain data goes through lstr2file; gzip data is compressed into a temporary file here. Failures
// are raised, none is returned.
void file_io_t::save(const char* path, lstr_t data, int flags) {
  KERN_POINT();
  const bool priv = (flags & SAVE_PRIVATE) != 0;
  if (!(flags & SAVE_GZIP)) {
    // Directories above a private file are private too.
    if ((flags & SAVE_MKDIRS) && file_t::create_path_to_file(lstr_t(path), priv ? 0700 : 0755) != 0)
      KERN_THROW(creat_io_error_exception_shell_t, "cannot create path for file \"%s\" because of %s",
                 path, get_last_error().c_str());
    lstr2file(lstr_t(path), data, priv ? LSTR2FILE_PRIVATE : 0);
    return;
  }

  // Resolved first, because the final rename would otherwise replace a symbolic link and not the
  // file it points to. A path that does not exist yet stays as given.
  const std::string target = file_t(path).get_abspath();
  const char* t = target.c_str();
  if ((flags & SAVE_MKDIRS) && file_t::create_path_to_file(lstr_t(target), priv ? 0700 : 0755) != 0)
    KERN_THROW(creat_io_error_exception_shell_t, "cannot create path for file \"%s\" because of %s", t,
               get_last_error().c_str());

  // Compress into the temporary file of an atomic replacement.
  kern_n::file_replacement_t file(target, priv ? 0600 : 0644);
  if (!file.create())
    KERN_THROW(creat_io_error_exception_shell_t, "cannot create file \"%s\" because of %s", t,
               get_last_error().c_str());
  // The gzip stream closes its own descriptor; the replacement keeps its
  // own to sync and close it.
  const int gz_fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (gz_fd < 0)
    KERN_THROW(creat_io_error_exception_shell_t, "cannot create file \"%s\" because of %s", t,
               get_last_error().c_str());
  {
    file_io_t io(target);
    // Set by hand, since neither create() nor open() runs on this object: the descriptor already
    // exists, and target serves only for messages.
    io.read_only_ = false;
    io.create_impl(gz_fd, true);
    io.write_data(data.data(), data.size());
    // The checked close is needed because zlib writes the rest of the stream only now. If that
    // fails, the exception skips the commit and the old file stays.
    io.close_checked();
  }
  if (!file.commit()) {
    switch (file.failed_step()) {
      case kern_n::file_step_t::sync:
        KERN_THROW(write_io_error_exception_shell_t, "cannot synchronize file \"%s\" because of %s", t,
                   get_last_error().c_str());
      case kern_n::file_step_t::close:
        KERN_THROW(close_io_error_exception_shell_t, "cannot close file \"%s\" because of %s", t,
                   get_last_error().c_str());
      default:
        KERN_THROW(io_error_exception_shell_t, "cannot replace file \"%s\" because of %s", t,
                   get_last_error().c_str());
    }
  }
}

namespace {

// The uncompressed size a gzip file announces in its trailer (the length of
// its last member modulo 2^32), or 0 when it cannot be read. Only a hint for
// the first allocation: it is capped, and what is actually read decides.
size_t gzip_size_hint(const char* path) {
  // The cap is 64 MiB; a larger file is still read in full, in several blocks.
  const size_t cap = size_t(64) << 20;
  if (std::strcmp(path, "-") == 0) return 0;
  // Non-blocking, so that a FIFO cannot stall a mere probe; the S_ISREG test below then gives it
  // no hint.
  const platform::unique_fd_t owned = kern_n::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!owned) return 0;
  const int fd = owned.get();
  size_t hint = 0;
  struct stat st;
  unsigned char t[4];
  unsigned char magic[2];
  // 18 bytes: the smallest gzip member (header, empty deflate block, trailer).
  // A plain file's last bytes are text, not a size: without the gzip magic
  // they could size the buffer at the cap for a file of a few bytes.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 18 &&
      ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b &&
      ::pread(fd, t, 4, st.st_size - 4) == 4) {
    // The length is stored low byte first: the bytes 00 10 00 00 give 4096.
    hint = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
    if (hint > cap) hint = cap;
  }
  return hint;
}

}  // namespace

// Appends to out and counts limit from start, so content already in the buffer does not use it up.
// size_t(-1) means no limit. When an exception is raised, out may already hold part of the file.
void file_io_t::restore(const char* path, mbuf_t& out, bool compressed, size_t limit) {
  KERN_POINT();
  const size_t start = out.size();
  if (!compressed) {
    struct stat st;
    // A failed stat is passed over here, leaving it to read_file to report the problem.
    if (limit != size_t(-1) && ::stat(path, &st) == 0 && static_cast<size_t>(st.st_size) > limit)
      KERN_THROW(io_error_exception_shell_t, "file \"%s\" is too big", path);
    read_file(mbuf_memreader_t(out), path, 0, size_t(-1));
    return;
  }
  file_io_t io(path);
  // zlib passes data without a gzip header through unchanged, so a plain file can be read this way
  // too.
  io.open(true);
  // Sized from the trailer, one byte over so that the short read that shows
  // the end comes at once; a wrong or missing hint falls back to doubling.
  // Large reads also let zlib inflate straight into the buffer.
  const size_t min_block = 64 * 1024;
  const size_t hint = gzip_size_hint(path);
  // For a hint of 1000000 the first read asks for 1000001 bytes, gets 1000000 and so ends the loop
  // in one pass.
  size_t want = hint ? hint + 1 : min_block;
  for (;;) {
    // One byte past the limit tells a file that is too big from one that
    // ends exactly at it; nothing beyond that is ever inflated.
    const size_t taken = out.size() - start;
    // With limit 100, want drops to 101: a count of 100 is a short read and ends well, 101 is too
    // big. The subtraction cannot wrap, since earlier passes have made sure that taken is at most
    // limit.
    if (limit != size_t(-1) && want > limit + 1 - taken) want = limit + 1 - taken;
    // Refuses a total that would wrap around size_t; reserve() would otherwise be given a size
    // that is too small.
    if (out.size() + want < out.size()) throw std::bad_alloc();
    out.reserve(out.size() + want);
    size_t got = 0;
    io.read_data(out.data() + out.size(), want, &got);
    if (got == size_t(-1))
      KERN_THROW(io_error_exception_shell_t, "cannot read data from file \"%s\"", path);
    // The data was read straight into the reserved space, so the length has to be moved on by
    // hand.
    out.len += got;
    if (out.size() - start > limit)
      KERN_THROW(io_error_exception_shell_t, "file \"%s\" is too big", path);
    // This must end the loop: the short read has closed the file, and one more read would raise.
    if (got < want) break;
    // Asks for as much as out already holds, between 64 KiB and 64 MiB. An empty buffer without a
    // hint thus grows to 64, 128, 256 and 512 KiB, and so on.
    want = std::max(min_block, std::min(out.size(), size_t(64) << 20));
  }
}
