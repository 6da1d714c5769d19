/*
 * Converts text to numbers and numbers to text, formats printf-style messages, and wraps a few
 * process, clock and errno calls. The decimal parsers share one template, whose flags decide
 * whether a sign, a fraction or an exponent is accepted; malformed input leaves them as an
 * exception. Formatting treats failure the other way round: vformat() puts the reason into the
 * output text. The code keeps no state of its own between calls.
 */
#include "kern/conv.h"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <type_traits>

#include "kern/exceptions.h"
#include "kern/lstr.h"

namespace {

// A floating result converted to an integer type: truncated toward zero and
// then reduced like the integer path (two's complement, low bits). Values
// beyond 64 bits saturate; NaN gives 0.
template <typename T>
T float_to_result(double v) {
  if constexpr (std::is_floating_point<T>::value) {
    return static_cast<T>(v);
  } else {
    d_uint64_t u;
    // NaN must be caught first, as it fails both comparisons below and would reach a cast with an
    // undefined result. The limits are tested for the same reason: casting a double outside the
    // target's range is undefined.
    if (std::isnan(v)) {
      u = 0;
    } else if (v >= 0) {
      u = v >= 18446744073709551616.0 ? ~d_uint64_t(0) : static_cast<d_uint64_t>(v);
    } else {
      // The signed type comes first so that negative values are defined: -2.9 becomes -2, then
      // 2^64 - 2, of which a 32-bit T keeps 0xFFFFFFFE.
      u = v <= -9223372036854775808.0 ? (d_uint64_t(1) << 63)
                                       : static_cast<d_uint64_t>(static_cast<d_int64_t>(v));
    }
    return static_cast<T>(u);
  }
}

// Makes one pass over exactly n bytes, so no terminator is needed. acc gathers the integer digits
// and, after an exponent mark, the exponent's digits; fv holds the value once a point or an
// exponent has appeared. For "2.5e1", fv becomes 2 and then 2.5, the exponent is 1 and the result
// is 25.
template <typename T>
T string_to_number(const char* p, std::size_t n, bool sign_allowed, bool strict) {
  if (n == 0) KERN_THROW(number_format_exception_shell_t, "empty string");
  std::size_t i = 0;
  bool negative = false;
  if (sign_allowed && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    ++i;
    // A lone sign counts as zero, not as an error.
    if (n == 1) return T(0);
  }
  d_uint64_t acc = 0;
  double fv = 0;
  double scale = 0.1;
  bool fraction = false;
  bool exponent = false;
  bool exp_negative = false;
  // Counts from the first character after a leading sign, so a reported position can be lower than
  // the index in the text.
  int pos = 0;
  for (; i < n; ++i, ++pos) {
    char c = p[i];
    // A comma serves as a decimal point too. A second one is an illegal character, so "1,234"
    // reads as 1.234 while "1,234,567" is refused.
    if ((c == '.' || c == ',') && !fraction && !exponent && !strict) {
      fv = static_cast<double>(acc);
      acc = 0;
      fraction = true;
    } else if ((c == 'E' || c == 'e') && !exponent && !strict) {
      // After a point, fv already holds the integer part and the fraction, and acc is empty.
      if (!fraction) fv = static_cast<double>(acc);
      if (i + 1 < n && (p[i + 1] == '+' || p[i + 1] == '-')) {
        if (i + 2 == n)
          KERN_THROW(number_format_exception_shell_t,
                     "no exponent present in string \"%.*s\" after sign at position %d",
                     static_cast<int>(n), p, pos);
        exp_negative = p[i + 1] == '-';
        ++i;  // the exponent's sign is not counted in the position
      }
      exponent = true;
      fraction = true;
      acc = 0;
    } else if (c >= '0' && c <= '9') {
      unsigned d = static_cast<unsigned>(c - '0');
      if (exponent || !fraction) {
        acc = acc * 10 + d;
      } else {
        fv = static_cast<double>(static_cast<long double>(fv) +
                                 static_cast<long double>(d) * static_cast<long double>(scale));
        scale /= 10;
      }
    } else {
      KERN_THROW(number_format_exception_shell_t,
                 "illegal char \\x%02x in string \"%.*s\" at position %d",
                 static_cast<unsigned>(static_cast<unsigned char>(c)), static_cast<int>(n), p,
                 pos);
    }
  }
  if (exponent) {
    // the exponent is the accumulator's low 32 bits read as signed; widened
    // before negation so that -(-2^31) is well defined
    long long e = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
    if (exp_negative) e = -e;
    double v = negative ? -fv : fv;
    return float_to_result<T>(v * std::pow(10.0, static_cast<double>(e)));
  }
  if (fraction) return float_to_result<T>(negative ? -fv : fv);
  if constexpr (std::is_floating_point<T>::value) {
    T r = static_cast<T>(acc);
    return negative ? -r : r;
  } else {
    // The negation is done in unsigned arithmetic and then cut to T, so "-1" read as a d_uint32_t
    // gives 4294967295.
    return static_cast<T>(negative ? d_uint64_t(0) - acc : acc);
  }
}

}  // namespace

// No sign is accepted, so even "+5" is refused. Fractions and exponents are accepted: "1.5e3"
// gives 1500.
d_uint64_t string_to_uint64(const char* p, std::size_t n) {
  KERN_POINT();
  return string_to_number<d_uint64_t>(p, n, false, false);
}

d_int64_t string_to_int64(const char* p, std::size_t n) {
  KERN_POINT();
  return string_to_number<d_int64_t>(p, n, true, false);
}

double string_to_double(const char* p, std::size_t n) {
  KERN_POINT();
  return string_to_number<double>(p, n, true, false);
}

d_uint32_t string_to_num(const char* p, std::size_t n) {
  KERN_POINT();
  return string_to_number<d_uint32_t>(p, n, true, false);
}

// Accepts digits only; a sign, a point or an exponent mark counts as an illegal character.
d_uint32_t string_to_num_strict(const char* p, std::size_t n) {
  KERN_POINT();
  return string_to_number<d_uint32_t>(p, n, false, true);
}

d_uint32_t hex_string_to_num(const char* p, std::size_t n) {
  KERN_POINT();
  if (n == 0) KERN_THROW(number_format_exception_shell_t, "empty string");
  d_uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int d = hex_value(p[i]);
    if (d < 0)
      // the rest of the text after the bad byte is quoted, as callers expect
      KERN_THROW(number_format_exception_shell_t,
                 "illegal char 0x%02x in string \"%.*s\" at position %d",
                 static_cast<int>(static_cast<signed char>(p[i])),
                 static_cast<int>(n - i - 1), p + i + 1, static_cast<int>(i));
    // Each digit moves the earlier ones up by four bits, so "1A" gives 26, and of more than eight
    // digits only the last eight remain. A 0x prefix is refused, because x is not a hex digit.
    v = (v << 4) | static_cast<d_uint32_t>(d);
  }
  return v;
}

d_uint64_t string_to_uint64(const lstr_t& s) { return string_to_uint64(s.data(), s.size()); }
d_int64_t string_to_int64(const lstr_t& s) { return string_to_int64(s.data(), s.size()); }
double string_to_double(const lstr_t& s) { return string_to_double(s.data(), s.size()); }
d_uint32_t string_to_num(const lstr_t& s) { return string_to_num(s.data(), s.size()); }
d_uint32_t string_to_num_strict(const lstr_t& s) {
  return string_to_num_strict(s.data(), s.size());
}
d_uint32_t hex_string_to_num(const lstr_t& s) { return hex_string_to_num(s.data(), s.size()); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char hex_digit(unsigned v) { return v < 16 ? "0123456789ABCDEF"[v] : '?'; }

// ---- formatting ----

void vformat(std::string& out, const char* fmt, va_list args) {
  try {
    // out is overwritten before anything is formatted, so neither fmt nor an argument may point
    // into it.
    out.assign(1024, '\0');
    va_list a;
    // vsnprintf() uses up the list it is given, so each pass works on its own copy and args stays
    // good for a second one.
    va_copy(a, args);
    int n = std::vsnprintf(&out[0], 1024, fmt, a);
    va_end(a);
    // The count leaves out the terminator: 1023 characters just fit, while 1024 were cut short and
    // need a second pass with n + 1 bytes.
    if (n >= 1024) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      va_copy(a, args);
      n = std::vsnprintf(&out[0], static_cast<std::size_t>(n) + 1, fmt, a);
      va_end(a);
    }
    if (n < 0) {
      out = "vsnprintf failed because of " + get_last_error();
      return;
    }
    // Cuts off the terminator and the unused rest of the buffer, which are part of the string
    // until now.
    out.resize(static_cast<std::size_t>(n));
  } catch (const std::exception& e) {
    try {
      out = std::string("vsnprintf failed because of ") + e.what();
    } catch (...) {
      kern_n::clear_string(out);
    }
  }
}

void format(std::string& out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vformat(out, fmt, args);
  va_end(args);
}

std::string vformat(const char* fmt, va_list args) {
  std::string out;
  vformat(out, fmt, args);
  return out;
}

std::string format(const char* fmt, ...) {
  std::string out;
  va_list args;
  va_start(args, fmt);
  vformat(out, fmt, args);
  va_end(args);
  return out;
}

std::string get_last_error(int err) {
  errno_guard_t guard;
  if (err == 0) return "No errors detected";
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be buf
  const char* text = strerror_r(err, buf, sizeof buf);
  char num[32];
  std::snprintf(num, sizeof num, " (errno=%d)", err);
  // On glibc with English messages, error 2 gives "No such file or directory (errno=2)".
  return std::string(text) + num;
}

std::string get_last_error() {
  KERN_POINT();
  return get_last_error(errno);
}

// ---- numbers to text ----

namespace {

// Formats one value with a fixed printf format; the formats below are fixed
// texts, so the output never needs more than the buffer.
template <typename V>
void print_one(std::string& out, const char* fmt, V v) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  if (n < 0) n = 0;
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    // only huge doubles with "%lf" get here
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(&out[0], out.size(), fmt, v);
    out.resize(static_cast<std::size_t>(n));
    return;
  }
  out.assign(buf, static_cast<std::size_t>(n));
}

template <typename V>
std::string print_one(const char* fmt, V v) {
  std::string out;
  print_one(out, fmt, v);
  return out;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// The overload fixes the width: 255 gives "00000000000000ff" as a d_uint64_t and "000000ff" as an
// unsigned.
std::string to_hex_string(d_uint64_t v) {
  return print_one("%016llx", static_cast<unsigned long long>(v));
}
std::string to_hex_string(unsigned v) { return print_one("%08x", v); }
std::string to_string(const void* p) {
  // "%016p": glibc pads the "0x..." text to 16 columns
  static const char* const fmt = "%016p";
  return print_one(fmt, p);
}
// Prints six decimals, so 1e-7 becomes "0.000000" and is lost when read back. printf takes the
// decimal character from the process locale; string_to_double() accepts both a point and a comma.
std::string to_string(double v) { return print_one("%lf", v); }
std::string to_string(float v) { return print_one("%f", static_cast<double>(v)); }
std::string to_string(long long v) { return print_one("%lld", v); }
std::string to_string(unsigned long long v) { return print_one("%llu", v); }
std::string to_string(long v) { return print_one("%ld", v); }
std::string to_string(unsigned long v) { return print_one("%lu", v); }
std::string to_string(int v) { return print_one("%d", v); }
std::string to_string(unsigned v) { return print_one("%u", v); }
std::string to_string(short v) { return print_one("%hd", v); }
std::string to_string(unsigned short v) { return print_one("%hu", v); }
// Character types print as numbers here: the byte 'A' gives "65".
std::string to_string(signed char v) { return print_one("%hhd", v); }
std::string to_string(unsigned char v) { return print_one("%hhu", v); }

// Has its own name because to_string() with the same parameters prints decimal; this one prints 16
// hex digits.
void to_string_word(std::string& out, unsigned long v) { print_one(out, "%016lx", v); }
void to_string(std::string& out, double v) { print_one(out, "%lf", v); }
void to_string(std::string& out, float v) { print_one(out, "%f", static_cast<double>(v)); }
void to_string(std::string& out, long long v) { print_one(out, "%lld", v); }
void to_string(std::string& out, unsigned long long v) { print_one(out, "%llu", v); }
void to_string(std::string& out, long v) { print_one(out, "%ld", v); }
void to_string(std::string& out, unsigned long v) { print_one(out, "%lu", v); }
void to_string(std::string& out, int v) { print_one(out, "%d", v); }
void to_string(std::string& out, unsigned v) { print_one(out, "%u", v); }
void to_string(std::string& out, short v) { print_one(out, "%hd", v); }
void to_string(std::string& out, unsigned short v) { print_one(out, "%hu", v); }
void to_string(std::string& out, signed char v) { print_one(out, "%hhd", v); }
void to_string(std::string& out, unsigned char v) { print_one(out, "%hhu", v); }

#pragma GCC diagnostic pop

// ---- process facts ----

std::string get_host_name() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  std::string name = u.nodename;
  // Each whitespace character becomes an underscore, so the name stays one word. The cast is
  // needed because isspace() is undefined for negative char values.
  for (char& c : name)
    if (std::isspace(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// This is the pthread handle, not the kernel's thread number, and its value may be reused once the
// thread has ended.
unsigned long current_thread_id() { return static_cast<unsigned long>(pthread_self()); }

pid_t current_process_id() { return getpid(); }

// The _r form writes into the caller's struct, so threads do not share a static result.
void utc_time(const time_t* t, struct tm* out) { gmtime_r(t, out); }

void local_time(const time_t* t, struct tm* out) { localtime_r(t, out); }

void time_of_day(struct timeval* tv) { gettimeofday(tv, nullptr); }

void set_errno(int e) { errno = e; }

void get_errno(int& out) { out = errno; }

void append_vformat(std::string& out, const char* fmt, va_list args) {
  if (!fmt) return;
  if (out.empty()) {
    vformat(out, fmt, args);
    return;
  }
  // Formatted apart because vformat() replaces its target, while the text already in out must be
  // kept.
  std::string message;
  vformat(message, fmt, args);
  out += message;
}
