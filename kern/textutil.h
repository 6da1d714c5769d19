// Small text helpers: readable durations, stamps and sizes, week-day names,
// hex dumps, log-safe copies of outside bytes, case copies, trimming,
// error-message layout, the working directory, random texts, sizes from the
// environment, and ci_string.
#pragma once

#include <cstddef>
#include <string>

#include "kern/amtypes.h"
#include "platform/ascii.h"

// Character traits that compare without regard to ASCII letter case; the
// text keeps the case it was written in.
struct ci_char_traits : public std::char_traits<char> {
  // ASCII only, so the order of keys does not depend on the process locale.
  static int fold(char c) {
    return static_cast<unsigned char>(platform::ascii_lower(c));
  }
  static bool eq(char a, char b) { return fold(a) == fold(b); }
  static bool ne(char a, char b) { return fold(a) != fold(b); }
  static bool lt(char a, char b) { return fold(a) < fold(b); }
  static int compare(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      int d = fold(a[i]) - fold(b[i]);
      if (d != 0) return d;
    }
    return 0;
  }
  static const char* find(const char* s, std::size_t n, char c) {
    for (std::size_t i = 0; i < n; ++i)
      if (eq(s[i], c)) return s + i;
    return nullptr;
  }
};
typedef std::basic_string<char, ci_char_traits> ci_string;

// "[D-][hh:]mm:ss" of a count of seconds.
std::string duration_text(unsigned long seconds);
// duration_text of the time from a Unix second to now.
std::string age_text(long unix_seconds);
// "YYYYMMDDhhmmssmmm" -> "YYYY/MM/DD hh:mm:ss.mmm" / "DD/MM/YYYY hh:mm:ss.mmm";
// other lengths come back unchanged.
std::string stamp_to_ymd_text(const std::string& stamp);
std::string stamp_to_dmy_text(const std::string& stamp);
// "Monday" (0) .. "Sunday" (6), "Error" otherwise.
const char* weekday_name(unsigned day);
// 0 .. 6 for an English day name (2, 3 letters or full, any case); 0xFFFFFFFF otherwise.
unsigned parse_weekday(const char* name);

// "1635B", "1K", "5G".
std::string size_to_text(d_uint64_t bytes);
std::string to_hex_text(const unsigned char* data, std::size_t length);
std::string sized_hex_text(const unsigned char* data, std::size_t length, bool wide);
std::string ascii_q_text(const unsigned char* data, std::size_t length);
// Bytes from outside (a peer, a file) as they may stand inside one log line:
// control bytes (line breaks and TAB among them) and DEL become "%XX" with
// upper-case hex digits, every other byte stays, so the text can never start
// a line of its own. '%' stays too: the server's texts come %-quoted
// ("%S" for a blank), and escaping them again would garble every one of
// them, while applying this twice changes nothing.
std::string log_escaped(const char* data, std::size_t length);
inline std::string log_escaped(const std::string& text) { return log_escaped(text.data(), text.size()); }
// Appends log_escaped(data, length) to out.
void append_log_escaped(std::string& out, const char* data, std::size_t length);
// Bytes a peer chooses (a name, a path, a command's output) as one field of a
// log line: log_escaped and cut after log_field_limit bytes (or a little
// before, not to split a UTF-8 sequence or an escape), the cut marked with
// the count of escaped bytes left out: "<first 1024 bytes>...(261120 bytes
// more)".
constexpr std::size_t log_field_limit = 1024;
std::string log_field(const char* data, std::size_t length);
inline std::string log_field(const std::string& text) { return log_field(text.data(), text.size()); }
std::string to_lower_copy(const unsigned char* data, std::size_t length);
std::string to_upper_copy(const unsigned char* data, std::size_t length);
std::wstring to_lower_copy(const std::wstring& text);
std::wstring to_upper_copy(const std::wstring& text);
// Drops TAB, LF, FF, CR and blank at both ends.
void trim(std::string& text);
std::size_t count_fields(const std::string& text, char separator);
// One line (CR LF separated) per "because of" / "and unix error is" / "; " part.
std::string error_text_lines(const std::string& message);
bool convert_string(const std::string& in, std::string& out);
std::string converted_copy(const std::string& in);
std::size_t bounded_strlen(const char* text, std::size_t max);
std::size_t ucs2_length(const unsigned short* text);

// Working directory with a trailing '/'; "./" when it cannot be read.
void current_directory(std::string& out);
// Random letters and digits, min_length .. max_length - 1 long (or exactly
// min_length when both are equal).
void random_text(std::string& out, unsigned min_length, unsigned max_length);
// Byte size from an environment variable ("64K", "10m", "2G", "5").
d_uint64_t env_size(const char* name, d_uint64_t default_value);
