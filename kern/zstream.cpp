/*
 * Wraps one zlib stream whose direction is fixed at construction: the constructor zeroes the zlib
 * state and initialises it, and the destructor ends it by the same flag. In between, the owner
 * sets the buffer fields and calls deflate or inflate, which hand back zlib's raw code. The check
 * method turns a code into an exception that carries zlib's message and the input position.
 */
#include "kern/zstream.h"

#include <cstring>
#include <string>

#include "kern/conv.h"
#include "kern/exceptions.h"

namespace base_n {

z_stream_t::z_stream_t(bool deflating_) : given(0), deflating(deflating_) {
  KERN_POINT();
  name = deflating ? "deflate" : "inflate";
  z_stream_s* z = this;
  std::memset(z, 0, sizeof *z);
  z->zalloc = Z_NULL;
  z->zfree = Z_NULL;
  z->opaque = Z_NULL;
  z->next_in = Z_NULL;
  z->avail_in = 0;
  z->next_out = Z_NULL;
  z->avail_out = 0;
  int rc = deflating ? deflateInit(z, 9) : inflateInit(z);
  check(rc, name, z->msg, given, z->avail_in);
}

z_stream_t::~z_stream_t() {
  // The two directions keep different zlib state, so deflating must still have its constructed
  // value here.
  if (deflating)
    deflateEnd(this);
  else
    inflateEnd(this);
}

int z_stream_t::deflate(int flush) {
  KERN_POINT();
  return ::deflate(this, flush);
}

int z_stream_t::inflate(int flush) {
  KERN_POINT();
  return ::inflate(this, flush);
}

void z_stream_t::check(int code, const char* name, const char* msg, d_uint32_t given,
                       d_uint32_t avail) {
  KERN_POINT();
  if (code == Z_OK) return;
  // Bytes consumed: given 100 and avail 30 make position 70. The subtraction is unsigned, so given
  // 0 and avail 5 wrap around and become -5 only through the cast.
  const std::int32_t position = static_cast<std::int32_t>(given - avail);
  std::string suffix;
  if (msg) {
    suffix = " (";
    suffix += msg;
    if (position >= 0) suffix += ", position #" + std::to_string(position);
  } else if (position >= 0) {
    suffix = " (position #" + std::to_string(position);
  }
  if (!suffix.empty()) suffix += ")";
  const char* s = suffix.c_str();
  switch (code) {
    // The normal end of a stream raises too, so a caller that expects it must handle Z_STREAM_END
    // before calling check.
    case Z_STREAM_END:
      KERN_THROW(zstream_error_exception_shell_t, "%s stream end%s", name, s);
    case Z_NEED_DICT:
      KERN_THROW(zstream_error_exception_shell_t, "%s stream needs dictionary%s", name, s);
    case Z_ERRNO:
      KERN_THROW(compress_exception_shell_t, "%s filesystem error%s, %s", name, s,
                 get_last_error().c_str());
    case Z_STREAM_ERROR:
      KERN_THROW(zstream_error_exception_shell_t, "%s stream state is inconsistent%s", name, s);
    case Z_DATA_ERROR:
      KERN_THROW(zstream_error_exception_shell_t, "%s data stream error%s", name, s);
    case Z_MEM_ERROR:
      KERN_THROW(compress_exception_shell_t, "no enough memory for %s init%s", name, s);
    case Z_BUF_ERROR:
      KERN_THROW(compress_exception_shell_t, "no %s progress is possible%s", name, s);
    case Z_VERSION_ERROR:
      KERN_THROW(BUG_exception_shell_t, "%s invalid library version%s", name, s);
    default:
      KERN_THROW(zstream_error_exception_shell_t, "unknown %s init return code %d%s", name, code, s);
  }
}

}  // namespace base_n
