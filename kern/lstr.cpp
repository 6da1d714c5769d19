// Text slices, byte buffers, string appenders and whole-file helpers.
#include "kern/lstr.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/fdio.h"
#include "platform/ascii.h"

// Constant-initialised, so it is usable from any static initialiser.
constexpr lstr_set_t white_space(lstr_t(5, " \r\n\t\f"));

namespace {

// Going through unsigned char keeps the result between 0 and 255, so less_nocase sorts bytes from
// 0x80 up after ASCII.
inline int up(char c) { return static_cast<unsigned char>(platform::ascii_upper(c)); }

// With n of 0 the loop does not run and the ranges count as equal, so null pointers of empty
// slices are not read.
inline bool same_nocase(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

inline bool in_set(const lstr_t& set, char c) { return set.has_char(c); }

// Index of the first occurrence of the n-byte range in [p, p + len), or -1.
long find_range(const char* p, std::size_t len, const char* bytes, std::size_t n, bool nocase) {
  if (n > len) return -1;
  // An empty range matches at the start, so cut_sep with an empty separator returns an empty token
  // and leaves the slice unchanged.
  if (n == 0) return 0;
  // The last start tried is len - n: with 5 bytes and n of 2 that is index 3.
  for (std::size_t i = 0; i + n <= len; ++i) {
    if (nocase ? same_nocase(p + i, bytes, n) : std::memcmp(p + i, bytes, n) == 0)
      return static_cast<long>(i);
  }
  return -1;
}

// Index of the last occurrence, or -1.
long rfind_range(const char* p, std::size_t len, const char* bytes, std::size_t n, bool nocase) {
  // Must come before the loop, whose start len - n + 1 could wrap to a huge index when n exceeds
  // len.
  if (n > len) return -1;
  // An empty range matches after the last byte, so rcut_sep returns an empty token and keeps the
  // whole slice.
  if (n == 0) return static_cast<long>(len);
  // i-- compares first and lowers afterwards, so the body also runs for index 0 although the index
  // is unsigned. With len 5 and n of 2 it tries 3, 2, 1, 0.
  for (std::size_t i = len - n + 1; i-- > 0;) {
    if (nocase ? same_nocase(p + i, bytes, n) : std::memcmp(p + i, bytes, n) == 0)
      return static_cast<long>(i);
  }
  return -1;
}

}  // namespace

std::string lstr_t::str() const { return len ? std::string(ptr, len) : std::string(); }

// The length test keeps the null pointer of a default slice away from memchr.
bool lstr_t::has_char(char c) const { return len && std::memchr(ptr, c, len) != nullptr; }

bool lstr_t::has_any_of(std::size_t n, const char* bytes) const {
  for (std::size_t i = 0; i < n; ++i)
    if (has_char(bytes[i])) return true;
  return false;
}

long lstr_t::find(char c) const {
  if (!len) return -1;
  const void* p = std::memchr(ptr, c, len);
  return p ? static_cast<const char*>(p) - ptr : -1;
}

long lstr_t::rfind(char c) const {
  for (std::size_t i = len; i-- > 0;)
    if (ptr[i] == c) return static_cast<long>(i);
  return -1;
}

void lstr_t::ltrim(char c) {
  // Length is tested before the byte is read; a slice made only of c ends empty, with ptr just
  // past its last byte.
  while (len && *ptr == c) {
    ++ptr;
    --len;
  }
}

void lstr_t::rtrim(char c) {
  while (len && ptr[len - 1] == c) --len;
}

void lstr_t::ltrim(const lstr_t& set) {
  while (len && in_set(set, *ptr)) {
    ++ptr;
    --len;
  }
}

void lstr_t::rtrim(const lstr_t& set) {
  while (len && in_set(set, ptr[len - 1])) --len;
}

// Only the copied view shrinks, so the caller's slice keeps its ends. The result points into the
// same bytes and must not outlive them.
lstr_t lstr_t::trim() const {
  lstr_t r(*this);
  r.ltrim(static_cast<const lstr_t&>(white_space));
  r.rtrim(static_cast<const lstr_t&>(white_space));
  return r;
}

lstr_t lstr_t::cut(std::size_t n) {
  // Clamping lets a count beyond the end take all that is left; the slice then has length 0 and
  // points at its old end.
  if (n > len) n = len;
  lstr_t r(n, ptr);
  ptr += n;
  len -= n;
  return r;
}

// The delimiter is removed but is not part of the token: "a=b" gives "a" and leaves "b", while
// "=b" gives an empty token and leaves "b".
lstr_t lstr_t::cut_token(char c, bool must_find) {
  if (!len) return lstr_t();
  long i = find(c);
  if (i < 0) {
    // A zero-length token that still points at the slice's start, unlike the null-pointer token
    // returned for an empty slice.
    if (must_find) return lstr_t(0, ptr);
    return cut(len);
  }
  lstr_t r(static_cast<std::size_t>(i), ptr);
  cut(static_cast<std::size_t>(i) + 1);
  return r;
}

// Finds the token end i, then the end j of the delimiter run: "ab; ;cd" with the set "; " has i =
// 2 and j = 5, giving "ab" and leaving "cd". A leading run gives an empty token.
lstr_t lstr_t::cut_token(const lstr_set_t& set, bool must_find) {
  if (!len) return lstr_t();
  std::size_t i = 0;
  while (i < len && !in_set(set, ptr[i])) ++i;
  if (i < len) {
    std::size_t j = i;
    while (j < len && in_set(set, ptr[j])) ++j;
    // Bytes remain after the run, so both must_find modes act alike here.
    if (j < len) {
      lstr_t r(i, ptr);
      cut(j);
      return r;
    }
    // The delimiters run to the end: this is the last token.
    if (must_find) {
      // The trailing run is dropped from the slice even though no token is cut: "ab;;" becomes
      // "ab" and the result is empty.
      len = i;
      return lstr_t(0, ptr);
    }
    lstr_t r(i, ptr);
    ptr += len;
    len = 0;
    return r;
  }
  if (must_find) return lstr_t(0, ptr);
  return cut(len);
}

// Shared by the exact and the case-ignoring cutters, which differ only in the comparison passed to
// find_range. The separator counts as one sequence: "a::b" cut at "::" gives "a" and leaves "b".
static lstr_t cut_sep(lstr_t& s, const lstr_t& sep, bool must_find, bool nocase) {
  if (!s.len) return lstr_t();
  long i = find_range(s.ptr, s.len, sep.ptr, sep.len, nocase);
  if (i < 0) {
    if (must_find) return lstr_t(0, s.ptr);
    return s.cut(s.len);
  }
  lstr_t r(static_cast<std::size_t>(i), s.ptr);
  s.cut(static_cast<std::size_t>(i) + sep.len);
  return r;
}

lstr_t lstr_t::cut_token(const lstr_t& separator, bool must_find) {
  return cut_sep(*this, separator, must_find, false);
}

lstr_t lstr_t::cut_token_nocase(const lstr_t& separator, bool must_find) {
  return cut_sep(*this, separator, must_find, true);
}

// Only the length shrinks when c is found, so ptr stays put: "a/b/c" has its last '/' at 3, giving
// a token of 5 - 3 - 1 = 1 byte, "c", and leaving "a/b".
lstr_t lstr_t::rcut_token(char c, bool must_find) {
  if (!len) return lstr_t();
  long i = rfind(c);
  if (i < 0) {
    // Empty token placed at the slice's end, where a token cut from the right would finish.
    if (must_find) return lstr_t(0, ptr + len);
    lstr_t r(*this);
    ptr += len;
    len = 0;
    return r;
  }
  lstr_t r(len - static_cast<std::size_t>(i) - 1, ptr + i + 1);
  len = static_cast<std::size_t>(i);
  return r;
}

// Scans backwards: i stops at the token's first byte, j at the end of what precedes the delimiter
// run. For "a;;b" i = 3 and j = 1, so "b" is returned and "a" stays.
lstr_t lstr_t::rcut_token(const lstr_set_t& set, bool must_find) {
  if (!len) return lstr_t();
  std::size_t e = len;  // token is [i, e)
  std::size_t i = e;
  while (i > 0 && !in_set(set, ptr[i - 1])) --i;
  if (i > 0) {
    std::size_t j = i;
    while (j > 0 && in_set(set, ptr[j - 1])) --j;
    if (j > 0) {
      lstr_t r(e - i, ptr + i);
      len = j;
      return r;
    }
    // The delimiters run to the start: this is the first token.
    if (must_find) {
      // The leading run is dropped from the slice while the token stays in it: ";;ab" becomes "ab"
      // and the result is empty.
      ptr += i;
      len -= i;
      return lstr_t(0, ptr + len);
    }
    lstr_t r(e - i, ptr + i);
    ptr += len;
    len = 0;
    return r;
  }
  if (must_find) return lstr_t(0, ptr + len);
  lstr_t r(*this);
  ptr += len;
  len = 0;
  return r;
}

// Mirror of cut_sep for both right-hand separator cutters. "a::b" with "::" is found at 1, so the
// token starts at 3 and the slice keeps 1 byte.
static lstr_t rcut_sep(lstr_t& s, const lstr_t& sep, bool must_find, bool nocase) {
  if (!s.len) return lstr_t();
  long i = rfind_range(s.ptr, s.len, sep.ptr, sep.len, nocase);
  if (i < 0) {
    if (must_find) return lstr_t(0, s.ptr + s.len);
    lstr_t r(s);
    s.ptr += s.len;
    s.len = 0;
    return r;
  }
  std::size_t after = static_cast<std::size_t>(i) + sep.len;
  lstr_t r(s.len - after, s.ptr + after);
  s.len = static_cast<std::size_t>(i);
  return r;
}

lstr_t lstr_t::rcut_token(const lstr_t& separator, bool must_find) {
  return rcut_sep(*this, separator, must_find, false);
}

lstr_t lstr_t::rcut_token_nocase(const lstr_t& separator, bool must_find) {
  return rcut_sep(*this, separator, must_find, true);
}

// Trimming first makes a run of c count as one gap: two steps over "  a b c" with a blank leave
// "c". The loop ends early once the slice is empty.
void lstr_t::skip_tokens(int n, char c) {
  for (int k = 0; k < n && len; ++k) {
    ltrim(c);
    cut_token(c, false);
  }
}

bool lstr_t::starts_with(std::size_t n, const char* bytes) const {
  if (n > len) return false;
  // The same start with n no larger than len means the same bytes, so no comparison is needed.
  if (bytes == ptr) return true;
  return n == 0 || std::memcmp(ptr, bytes, n) == 0;
}

bool lstr_t::ends_with(std::size_t n, const char* bytes) const {
  if (n > len) return false;
  // No shortcut for equal pointers here: a range that starts where the slice does is its prefix,
  // not necessarily its suffix.
  return n == 0 || std::memcmp(ptr + len - n, bytes, n) == 0;
}

bool lstr_t::contains(std::size_t n, const char* bytes) const {
  if (n > len) return false;
  if (bytes == ptr) return true;
  return find_range(ptr, len, bytes, n, false) >= 0;
}

bool lstr_t::starts_with_nocase(std::size_t n, const char* bytes) const {
  if (n > len) return false;
  if (bytes == ptr) return true;
  return same_nocase(ptr, bytes, n);
}

bool lstr_t::ends_with_nocase(std::size_t n, const char* bytes) const {
  if (n > len) return false;
  return same_nocase(ptr + len - n, bytes, n);
}

bool lstr_t::contains_nocase(std::size_t n, const char* bytes) const {
  if (n > len) return false;
  if (bytes == ptr) return true;
  return find_range(ptr, len, bytes, n, true) >= 0;
}

bool lstr_t::operator==(const lstr_t& o) const {
  // Lengths are compared first, and memcmp is skipped for two empty slices because their pointers
  // may be null.
  return len == o.len && (len == 0 || std::memcmp(ptr, o.ptr, len) == 0);
}

bool lstr_t::equals_nocase(const lstr_t& o) const {
  return len == o.len && same_nocase(ptr, o.ptr, len);
}

bool lstr_t::operator<(const lstr_t& o) const {
  std::size_t n = len < o.len ? len : o.len;
  for (std::size_t i = 0; i < n; ++i) {
    // The explicit signed char fixes the order whatever the sign of plain char: byte 0xE9 becomes
    // -23 and sorts before 'a' (97).
    signed char a = static_cast<signed char>(ptr[i]);
    signed char b = static_cast<signed char>(o.ptr[i]);
    if (a != b) return a < b;
  }
  return len < o.len;
}

bool lstr_t::less_nocase(const lstr_t& o) const {
  std::size_t n = len < o.len ? len : o.len;
  for (std::size_t i = 0; i < n; ++i) {
    int a = up(ptr[i]);
    int b = up(o.ptr[i]);
    if (a != b) return a < b;
  }
  return len < o.len;
}

// Case matters, so slices equal under equals_nocase may hash differently. "ab" gives 97 * 31 + 98
// = 3105, an empty slice 0; overflow wraps in the unsigned type.
long lstr_t::hash() const {
  unsigned long h = 0;
  for (std::size_t i = 0; i < len; ++i) h = h * 31 + static_cast<unsigned char>(ptr[i]);
  return static_cast<long>(h);
}

namespace {

// Shared by the integer parsers: the C conversion on a NUL-terminated copy,
// with its errors turned into number_format_exception.
template <class T>
T cvt(const lstr_t& s, unsigned base, T (*conv)(const char*, char**, int)) {
  if (s.len == 0) KERN_THROW(number_format_exception_shell_t, "scanned number empty");
  // The slice need not end in a NUL, which the C conversions rely on, so they run on a copy.
  std::string buf(s.ptr, s.len);
  char* end = nullptr;
  // The conversions leave errno alone on success, so an older ERANGE would otherwise be taken for
  // this call's error.
  errno = 0;
  T v = conv(buf.c_str(), &end, static_cast<int>(base));
  int err = errno;
  if (err == ERANGE) KERN_THROW(number_format_exception_shell_t, "scanned number out of range");
  // glibc does not report "no digits" with EINVAL: an untouched end pointer
  // means the same.
  if (err == EINVAL || end == buf.c_str())
    KERN_THROW(number_format_exception_shell_t, "number conversion error");
  // Leftover text is an error, but a NUL inside the slice ends the number: the copy's text stops
  // there for the conversion too.
  if (*end != '\0') {
    // Positions count from 1: "12x" stops at offset 2 and reports #3.
    std::size_t pos = static_cast<std::size_t>(end - buf.c_str()) + 1;
    KERN_THROW(number_format_exception_shell_t,
               "invalid symbol \\x%02X in scanned number \"%s\" at position #%lu",
               static_cast<unsigned>(static_cast<unsigned char>(*end)), buf.c_str(),
               static_cast<unsigned long>(pos));
  }
  return v;
}

}  // namespace

unsigned long lstr_t::toul(int base) const { return cvt<unsigned long>(*this, base, std::strtoul); }

d_uint64_t lstr_t::tou64(int base) const {
  return cvt<unsigned long long>(*this, base, std::strtoull);
}

long lstr_t::tol(int base) const { return cvt<long>(*this, base, std::strtol); }

int lstr_t::toi(int base) const {
  long v = cvt<long>(*this, base, std::strtol);
  // The range check in cvt is that of long; the unsigned casts then keep the low bits that fit an
  // int, so with a 64-bit long 4294967295 becomes -1.
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(v)));
}

d_int64_t lstr_t::to64(int base) const { return cvt<long long>(*this, base, std::strtoll); }

double lstr_t::tod() const {
  if (len == 0) KERN_THROW(number_format_exception_shell_t, "scanned number empty");
  // Cutting at the first NUL matches the integer parsers, which also stop there.
  const void* nul = std::memchr(ptr, '\0', len);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - ptr) : len;
  return string_to_double(lstr_t(n, ptr));
}

// ---- mbuf_t ----

mbuf_t::~mbuf_t() { delete[] buf; }

// Capacity grows to the larger of n rounded up to 256 and twice the old capacity: from 0, 300
// gives 512; from 512, 600 gives 1024 rather than 768. Doubling keeps repeated appends from
// copying each time.
void mbuf_t::reserve(std::size_t n) {
  if (cap >= n) return;
  std::size_t rounded = (n + 255) / 256 * 256;
  // Near the top of size_t n + 255 wraps, which shows as a rounded value below n.
  if (rounded < n) throw std::bad_alloc();
  std::size_t twice = cap * 2;
  std::size_t ncap = twice > rounded ? twice : rounded;
  if (ncap + 1 == 0) throw std::bad_alloc();
  // The new block is obtained before the old one is freed, so a failed allocation leaves the
  // buffer as it was. The extra byte is for c_str's NUL.
  char* nbuf = new char[ncap + 1];
  if (len) std::memcpy(nbuf, buf, len);
  delete[] buf;
  buf = nbuf;
  cap = ncap;
}

// Growth requests that would wrap size_t are refused before anything moves.
static std::size_t checked_add(std::size_t a, std::size_t b) {
  // Unsigned addition wraps, so a sum below one operand reveals overflow.
  if (a + b < a) throw std::bad_alloc();
  return a + b;
}

void mbuf_t::append(char c) {
  reserve(checked_add(len, 1));
  buf[len++] = c;
}

void mbuf_t::append(std::size_t n, const void* bytes) {
  // Returning early keeps a possibly null source and null storage away from memmove.
  if (!n) return;
  reserve(checked_add(len, n));
  std::memmove(buf + len, bytes, n);
  len += n;
}

void mbuf_t::fill(std::size_t n, char c) {
  if (!n) return;
  reserve(checked_add(len, n));
  std::memset(buf + len, c, n);
  len += n;
}

char* mbuf_t::grow(int n) {
  // A negative count would shrink the length below the written bytes.
  if (n < 0) throw std::bad_alloc();
  return grow(static_cast<std::size_t>(n));
}

// The pointer holds until the next call that reallocates or frees the storage; the caller must
// fill the n bytes, whose content is indeterminate.
char* mbuf_t::grow(std::size_t n) {
  reserve(checked_add(len, n));
  char* p = buf + len;
  len += n;
  return p;
}

// Shrinking keeps the storage, and the result then points past the new length. Bytes added by
// growing are not initialised.
char* mbuf_t::resize(std::size_t n) {
  reserve(n);
  std::size_t old = len;
  len = n;
  return buf ? buf + old : nullptr;
}

// Dropping everything also frees the storage through clear; a partial drop keeps the capacity.
void mbuf_t::drop_front(std::size_t n) {
  if (n >= len) {
    clear();
    return;
  }
  // Source and target overlap, so memmove is required.
  std::memmove(buf, buf + n, len - n);
  len -= n;
}

// Resets all three fields, leaving the state of a new buffer; move assignment relies on this
// before it swaps.
void mbuf_t::clear() {
  delete[] buf;
  buf = nullptr;
  len = 0;
  cap = 0;
}

void mbuf_t::swap(mbuf_t& o) noexcept {
  std::swap(len, o.len);
  std::swap(buf, o.buf);
  std::swap(cap, o.cap);
}

const char* mbuf_t::c_str() {
  if (!buf) return "";
  // Fits even when len equals cap, because reserve allocates cap + 1 bytes. The NUL is not counted
  // in len, so the next append overwrites it.
  buf[len] = '\0';
  return buf;
}

// ---- appenders ----

namespace {
template <class T>
std::string& append_fmt(std::string& s, const char* fmt, T v) {
  char tmp[512];
  int n = std::snprintf(tmp, sizeof tmp, fmt, v);
  // snprintf returns the full length even when it cuts the text, so the count is held to the 511
  // bytes stored.
  if (n > 0) s.append(tmp, static_cast<std::size_t>(n) < sizeof tmp ? n : sizeof tmp - 1);
  return s;
}
}  // namespace

std::string& operator<<(std::string& s, double v) { return append_fmt(s, "%f", v); }
std::string& operator<<(std::string& s, float v) {
  return append_fmt(s, "%f", static_cast<double>(v));
}
std::string& operator<<(std::string& s, unsigned long long v) { return append_fmt(s, "%llu", v); }
std::string& operator<<(std::string& s, long long v) { return append_fmt(s, "%lld", v); }
std::string& operator<<(std::string& s, unsigned long v) { return append_fmt(s, "%lu", v); }
std::string& operator<<(std::string& s, long v) { return append_fmt(s, "%ld", v); }
std::string& operator<<(std::string& s, unsigned short v) {
  return append_fmt(s, "%hu", static_cast<unsigned>(v));
}
std::string& operator<<(std::string& s, short v) {
  return append_fmt(s, "%hd", static_cast<int>(v));
}
std::string& operator<<(std::string& s, unsigned int v) { return append_fmt(s, "%u", v); }
std::string& operator<<(std::string& s, int v) { return append_fmt(s, "%d", v); }
std::string& operator<<(std::string& s, const void* v) {
  // Zero-padded to 16 hex digits without a prefix: address 0x1000 prints as 0000000000001000.
  return append_fmt(s, "%016lx", reinterpret_cast<unsigned long>(v));
}
std::string& operator<<(std::string& s, char c) {
  s.push_back(c);
  return s;
}
std::string& operator<<(std::string& s, const char* v) {
  if (v) s.append(v);
  return s;
}
std::string& operator<<(std::string& s, const lstr_t& v) {
  if (v.len) s.append(v.ptr, v.len);
  return s;
}
std::string& operator<<(std::string& s, const std::string& v) {
  s.append(v);
  return s;
}

// ---- files ----

namespace {
[[noreturn]] void raise_read_open(const char* path, const char* why) {
  KERN_THROW(io_error_exception_shell_t, "cannot open file \"%s\" for read because of %s", path, why);
}
}  // namespace

int open_file(const char* path) {
  platform::unique_fd_t fd = kern_n::open_fd(path, O_RDONLY);
  if (!fd) raise_read_open(path, get_last_error().c_str());
  // Ownership passes to the caller, who must close the descriptor.
  return fd.release();
}

std::string& read_entire_file(std::string& out, const char* path) {
  kern_n::file_failure_t why;
  if (kern_n::read_regular_file(path, out, SIZE_MAX, &why)) return out;
  // Puts the reader's saved error back so that the messages below describe that failure.
  errno = why.err;
  switch (why.step) {
    case kern_n::file_step_t::read:
    case kern_n::file_step_t::too_big:
      KERN_THROW(io_error_exception_shell_t, "cannot read file \"%s\" because of %s", path,
                 get_last_error().c_str());
    case kern_n::file_step_t::not_regular:
      raise_read_open(path, "not a regular file");
    default:
      raise_read_open(path, get_last_error().c_str());
  }
}

std::size_t get_file_length(const char* path) {
  // An owner object holds the descriptor, so it is released on return and when the seek error
  // throws.
  platform::unique_fd_t fd(open_file(path));
  // The offset of the end is the length; something that cannot seek, such as a pipe, ends in the
  // exception below.
  const off_t end = platform::retry_eintr([&] { return ::lseek(fd.get(), 0, SEEK_END); });
  if (end < 0)
    KERN_THROW(io_error_exception_shell_t, "cannot seek file \"%s\" beyond EOF because of %s", path,
               get_last_error().c_str());
  return static_cast<std::size_t>(end);
}
