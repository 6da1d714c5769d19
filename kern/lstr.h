// Text slices, the growable byte buffer, string appenders and a few
// whole-file helpers.
//
// An lstr_t is a non-owning view (length + pointer) passed by value; the
// trimming and splitting members move the view, never the bytes:
//   lstr_t line("key = value");
//   lstr_t key = line.cut_token('=', true).trim();   // "key", line = " value"
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "kern/amtypes.h"

class lstr_set_t;

class lstr_t {
 public:
  constexpr lstr_t() : len(0), ptr(nullptr) {}
  // A null pointer gives the empty slice.
  lstr_t(const char* s) : len(s ? std::strlen(s) : 0), ptr(s) {}  // NOLINT: implicit by design
  constexpr lstr_t(std::size_t n, const char* p) : len(n), ptr(p) {}
  lstr_t(const std::string& s) : len(s.size()), ptr(s.data()) {}  // NOLINT: implicit by design

  std::size_t size() const { return len; }
  const char* data() const { return ptr; }
  bool empty() const { return len == 0; }
  const char* begin() const { return ptr; }
  const char* end() const { return ptr + len; }
  char operator[](std::size_t i) const { return ptr[i]; }

  std::string str() const;

  bool has_char(char c) const;
  // The slice acts as a set: some byte of the range occurs in it.
  bool has_any_of(std::size_t n, const char* bytes) const;
  long find(char c) const;
  long rfind(char c) const;

  void ltrim(char c);
  void rtrim(char c);
  void ltrim(const lstr_t& set);
  void rtrim(const lstr_t& set);
  // Copy without white space (blank, CR, LF, TAB, FF) at both ends.
  lstr_t trim() const;

  // First min(n, length) bytes; the slice advances past them.
  lstr_t cut(std::size_t n);

  // Token before the first delimiter: a byte, any byte of a set (the whole
  // run of set bytes after the token is skipped) or a separator sequence.
  // Not found: must_find false takes the whole rest, must_find true returns
  // an empty token and leaves the slice as it was.
  lstr_t cut_token(char c, bool must_find);
  lstr_t cut_token(const lstr_set_t& set, bool must_find);
  lstr_t cut_token(const lstr_t& separator, bool must_find);
  lstr_t cut_token_nocase(const lstr_t& separator, bool must_find);
  // Token after the last delimiter (mirror image of cut_token).
  lstr_t rcut_token(char c, bool must_find);
  lstr_t rcut_token(const lstr_set_t& set, bool must_find);
  lstr_t rcut_token(const lstr_t& separator, bool must_find);
  lstr_t rcut_token_nocase(const lstr_t& separator, bool must_find);

  // n times: drop the leading run of c, then drop one token ending at c.
  void skip_tokens(int n, char c);

  bool starts_with(std::size_t n, const char* bytes) const;
  bool ends_with(std::size_t n, const char* bytes) const;
  bool contains(std::size_t n, const char* bytes) const;
  bool starts_with_nocase(std::size_t n, const char* bytes) const;
  bool ends_with_nocase(std::size_t n, const char* bytes) const;
  bool contains_nocase(std::size_t n, const char* bytes) const;
  bool starts_with(const lstr_t& s) const { return starts_with(s.len, s.ptr); }
  bool ends_with(const lstr_t& s) const { return ends_with(s.len, s.ptr); }
  bool contains(const lstr_t& s) const { return contains(s.len, s.ptr); }
  bool starts_with_nocase(const lstr_t& s) const { return starts_with_nocase(s.len, s.ptr); }
  bool ends_with_nocase(const lstr_t& s) const { return ends_with_nocase(s.len, s.ptr); }
  bool contains_nocase(const lstr_t& s) const { return contains_nocase(s.len, s.ptr); }

  bool operator==(const lstr_t& o) const;
  bool operator!=(const lstr_t& o) const { return !(*this == o); }
  bool equals_nocase(const lstr_t& o) const;
  // Lexicographic over signed chars; a proper prefix sorts first.
  bool operator<(const lstr_t& o) const;
  // Lexicographic over toupper() of the unsigned bytes.
  bool less_nocase(const lstr_t& o) const;
  long hash() const;

  // Number parsing with the C conversions; errors raise
  // number_format_exception_shell_t. The slice is left unchanged.
  unsigned long toul(int base = 10) const;
  d_uint64_t tou64(int base = 10) const;
  long tol(int base = 10) const;
  int toi(int base = 10) const;
  d_int64_t to64(int base = 10) const;
  double tod() const;

  std::size_t len;
  const char* ptr;
};

// A slice read as a set of bytes, for the set forms of the token cutters:
//   s.cut_token(lstr_set_t(" \t"), false)
class lstr_set_t : public lstr_t {
 public:
  constexpr explicit lstr_set_t(const lstr_t& s) : lstr_t(s) {}
};

// " \r\n\t\f"
extern const lstr_set_t white_space;

// Ordering for containers keyed by byte ranges, ignoring ASCII case.
struct nocase_less {
  bool operator()(const lstr_t& a, const lstr_t& b) const { return a.less_nocase(b); }
};

// Growable byte buffer. Storage, when present, holds capacity + 1 bytes so a
// NUL can always be put after the bytes in use.
class mbuf_t : public if_root_t {
 public:
  mbuf_t() : len(0), buf(nullptr), cap(0) {}
  ~mbuf_t() override;
  mbuf_t(const mbuf_t&) = delete;
  mbuf_t& operator=(const mbuf_t&) = delete;
  mbuf_t(mbuf_t&& o) noexcept : len(0), buf(nullptr), cap(0) { swap(o); }
  mbuf_t& operator=(mbuf_t&& o) noexcept {
    if (this != &o) {
      clear();
      swap(o);
    }
    return *this;
  }

  void reserve(std::size_t n);
  void append(char c);
  void append(std::size_t n, const void* bytes);
  void append(const lstr_t& s) { append(s.len, s.ptr); }
  void fill(std::size_t n, char c);
  // Adds n unwritten bytes and returns where they start.
  char* grow(int n);
  char* grow(std::size_t n);
  // Sets the length to n; returns storage + the previous length.
  char* resize(std::size_t n);
  void drop_front(std::size_t n);
  void clear();
  void swap(mbuf_t& o) noexcept;
  const char* c_str();

  std::size_t size() const { return len; }
  std::size_t length() const { return len; }
  std::size_t capacity() const { return cap; }
  bool empty() const { return len == 0; }
  char* data() { return buf; }
  const char* data() const { return buf; }
  lstr_t lstr() const { return lstr_t(len, buf); }
  std::string str() const { return len ? std::string(buf, len) : std::string(); }

  std::size_t len;
  char* buf;
  std::size_t cap;
};

// Appenders: print a value onto the end of a string.
std::string& operator<<(std::string& s, double v);
std::string& operator<<(std::string& s, float v);
std::string& operator<<(std::string& s, unsigned long long v);
std::string& operator<<(std::string& s, long long v);
std::string& operator<<(std::string& s, unsigned long v);
std::string& operator<<(std::string& s, long v);
std::string& operator<<(std::string& s, unsigned short v);
std::string& operator<<(std::string& s, short v);
std::string& operator<<(std::string& s, unsigned int v);
std::string& operator<<(std::string& s, int v);
std::string& operator<<(std::string& s, const void* v);
std::string& operator<<(std::string& s, char c);
std::string& operator<<(std::string& s, const char* v);
std::string& operator<<(std::string& s, const lstr_t& v);
std::string& operator<<(std::string& s, const std::string& v);

// Read-only descriptor (close-on-exec); retries EINTR.
int open_file(const char* path);
// Appends the whole file (a regular file) to out, through the whole-file
// reader of kern/fdio.h.
std::string& read_entire_file(std::string& out, const char* path);
std::size_t get_file_length(const char* path);
