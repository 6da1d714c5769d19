// Numbers to text and back, printf-style formatting into std::string, system
// error texts and a few process facts.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <string>

#include "kern/amtypes.h"

class lstr_t;

// Restores errno on scope exit, so code that builds an error text while
// calling libc leaves its caller's errno alone.
class errno_guard_t {
 public:
  errno_guard_t() : saved(errno) {}
  ~errno_guard_t() { errno = saved; }
  errno_guard_t(const errno_guard_t&) = delete;
  errno_guard_t& operator=(const errno_guard_t&) = delete;

 private:
  int saved;
};

// Decimal parsers (raise number_format_exception_shell_t). No range check:
// integer digits wrap modulo 2^64; ',' and '.' are both decimal separators.
d_uint64_t string_to_uint64(const lstr_t& s);
d_int64_t string_to_int64(const lstr_t& s);
double string_to_double(const lstr_t& s);
d_uint32_t string_to_num(const lstr_t& s);
d_uint32_t string_to_num_strict(const lstr_t& s);
// The same parsers on a pointer and a length.
d_uint64_t string_to_uint64(const char* p, std::size_t n);
d_int64_t string_to_int64(const char* p, std::size_t n);
double string_to_double(const char* p, std::size_t n);
d_uint32_t string_to_num(const char* p, std::size_t n);
d_uint32_t string_to_num_strict(const char* p, std::size_t n);

// Hexadecimal text without prefix; more than eight digits push the first out.
d_uint32_t hex_string_to_num(const lstr_t& s);
d_uint32_t hex_string_to_num(const char* p, std::size_t n);
// 0..15 for a hex digit, -1 otherwise.
int hex_value(char c);
// Upper-case digit of 0..15, '?' for larger values.
char hex_digit(unsigned v);

// printf-style formatting; never throws (a failure becomes the result text
// "vsnprintf failed because of ...").
void vformat(std::string& out, const char* fmt, va_list args);
void format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string vformat(const char* fmt, va_list args);
// Appends the formatting of fmt to out (a null fmt adds nothing).
void append_vformat(std::string& out, const char* fmt, va_list args);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "strerror text (errno=N)", or "No errors detected"; errno is left unchanged.
std::string get_last_error();
// The same for a given error number (errno unchanged).
std::string get_last_error(int err);

std::string to_hex_string(d_uint64_t v);
std::string to_hex_string(unsigned v);
std::string to_string(const void* p);
std::string to_string(double v);
std::string to_string(float v);
std::string to_string(long long v);
std::string to_string(unsigned long long v);
std::string to_string(long v);
std::string to_string(unsigned long v);
std::string to_string(int v);
std::string to_string(unsigned v);
std::string to_string(short v);
std::string to_string(unsigned short v);
std::string to_string(signed char v);
std::string to_string(unsigned char v);

// Pointer-sized word as 16 hex digits.
void to_string_word(std::string& out, unsigned long v);
void to_string(std::string& out, double v);
void to_string(std::string& out, float v);
void to_string(std::string& out, long long v);
void to_string(std::string& out, unsigned long long v);
void to_string(std::string& out, long v);
void to_string(std::string& out, unsigned long v);
void to_string(std::string& out, int v);
void to_string(std::string& out, unsigned v);
void to_string(std::string& out, short v);
void to_string(std::string& out, unsigned short v);
void to_string(std::string& out, signed char v);
void to_string(std::string& out, unsigned char v);

// Node name from uname() with white space replaced by '_'.
std::string get_host_name();
unsigned long current_thread_id();
pid_t current_process_id();
void utc_time(const time_t* t, struct tm* out);
void local_time(const time_t* t, struct tm* out);
void time_of_day(struct timeval* tv);
void set_errno(int e);
void get_errno(int& out);
