// Small text helpers of the base library.
#include "kern/textutil.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <vector>

#include "kern/conv.h"
#include "kern/lstr.h"
#include "kern/random.h"
#include "kern/timestamp.h"
#include "platform/log_line.h"

// Days and hours appear only when they are not zero: 93784 gives "1-02:03:04", 59 gives "00:59"
// and 86405 gives "1-00:05".
std::string duration_text(unsigned long seconds) {
  char buf[64];
  std::string out;
  if (seconds >= 86400) {
    std::snprintf(buf, sizeof buf, "%d-", static_cast<int>(seconds / 86400));
    out += buf;
  }
  int hours = static_cast<int>(seconds / 3600 % 24);
  if (hours != 0) {
    std::snprintf(buf, sizeof buf, "%02d:", hours);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  out += buf;
  return out;
}

std::string age_text(long unix_seconds) {
  long age = static_cast<long>(timestamp_t().unix_time()) - unix_seconds;
  // A stamp from the future (clock stepped back) is shown as no age at all
  // rather than as billions of days.
  if (age < 0) age = 0;
  return duration_text(static_cast<unsigned long>(age));
}

static std::string rebuild_stamp(const std::string& s, bool ymd) {
  // Expects YYYYMMDDhhmmssmmm. Text of another length comes back unchanged, and the characters
  // themselves are not checked. The result has 23 characters: YYYY/MM/DD hh:mm:ss.mmm, or
  // DD/MM/YYYY in front when ymd is false.
  if (s.size() != 17) return s;
  std::string out;
  out.reserve(23);
  if (ymd) {
    out.append(s, 0, 4).append(1, '/').append(s, 4, 2).append(1, '/').append(s, 6, 2);
  } else {
    out.append(s, 6, 2).append(1, '/').append(s, 4, 2).append(1, '/').append(s, 0, 4);
  }
  out.append(1, ' ').append(s, 8, 2).append(1, ':').append(s, 10, 2).append(1, ':');
  out.append(s, 12, 2).append(1, '.').append(s, 14, 3);
  return out;
}

std::string stamp_to_ymd_text(const std::string& stamp) { return rebuild_stamp(stamp, true); }
std::string stamp_to_dmy_text(const std::string& stamp) { return rebuild_stamp(stamp, false); }

// Index 0 is Monday. weekday_name and parse_weekday share this numbering, so the result of one can
// be fed to the other; the failure value of parse_weekday comes out as "Error".
static const char* const full_day_names[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};

const char* weekday_name(unsigned day) { return day < 7 ? full_day_names[day] : "Error"; }

unsigned parse_weekday(const char* name) {
  if (!name) return 0xFFFFFFFFu;
  lstr_t text(name);
  for (unsigned d = 0; d < 7; ++d) {
    lstr_t full(full_day_names[d]);
    // Accepts the full name or exactly its first three or two letters, in either case: "Tuesday",
    // "Tue" and "tu" give 1, but "Tues" fails. Two letters are enough to tell the seven days
    // apart.
    if (text.equals_nocase(full) || text.equals_nocase(lstr_t(3, full.ptr)) ||
        text.equals_nocase(lstr_t(2, full.ptr)))
      return d;
  }
  return 0xFFFFFFFFu;
}

std::string size_to_text(d_uint64_t bytes) {
  int reductions = 0;
  // Each step divides by 1024 and drops the remainder: 1635 prints "1635B", 1636 prints "1K" and
  // 2097152 prints "2M". The limit of three steps keeps the index inside the unit letters.
  while (bytes > 1635 && reductions < 3) {
    bytes >>= 10;
    ++reductions;
  }
  // Printed whole even beyond the int range (terabytes of gigabytes).
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu%c", static_cast<unsigned long long>(bytes),
                "BKMG"[reductions]);
  return buf;
}

std::string to_hex_text(const unsigned char* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The high half of the byte comes first, so 0x0A 0xFF gives "0aff".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

std::string sized_hex_text(const unsigned char* data, std::size_t length, bool wide) {
  char buf[32];
  // The length prefix is 16 hex digits when wide and plain decimal otherwise: the bytes 0x0A 0xFF
  // give "0000000000000002 0aff" or "2 0aff".
  if (wide)
    std::snprintf(buf, sizeof buf, "%016llx ", static_cast<unsigned long long>(length));
  else
    std::snprintf(buf, sizeof buf, "%lu ", static_cast<unsigned long>(length));
  return buf + to_hex_text(data, length);
}

std::string ascii_q_text(const unsigned char* data, std::size_t length) {
  char buf[32];
  // The prefix counts the input bytes, not the escaped text. The three bytes 'a', '=' and 0x01
  // give "3b =?ASCII?Q?a===01?=".
  std::snprintf(buf, sizeof buf, "%lub ", static_cast<unsigned long>(length));
  std::string out(buf);
  out += "=?ASCII?Q?";
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = data[i];
    if (c == '=') {
      out += "==";
    } else if (c < 0x20 || c > 0x7E) {
      out.push_back('=');
      out.push_back(hex_digit(c >> 4));
      out.push_back(hex_digit(c & 0x0F));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "?=";
  return out;
}

void append_log_escaped(std::string& out, const char* data, std::size_t length) {
  platform::append_log_escaped(out, data, length);
}

std::string log_escaped(const char* data, std::size_t length) {
  std::string out;
  append_log_escaped(out, data, length);
  return out;
}

std::string log_field(const char* data, std::size_t length) {
  // The limit is compared with the unescaped length, so a value within it is written whole even if
  // escaping makes it longer.
  if (length <= log_field_limit) return log_escaped(data, length);
  // Cut where every log line is cut (never inside an escape or a UTF-8
  // sequence), the note counting the escaped bytes left out as theirs do.
  const std::size_t kept = platform::log_cut_point(data, length, log_field_limit);
  std::string out = log_escaped(data, kept);
  out += "...(";
  out += std::to_string(platform::log_escaped_size(data + kept, length - kept));
  out += " bytes more)";
  return out;
}

std::string to_lower_copy(const unsigned char* data, std::size_t length) {
  std::string out(length, '\0');
  // Works byte by byte under the C locale, so the length never changes. The unsigned input keeps
  // the argument in the range tolower accepts.
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(std::tolower(data[i]));
  return out;
}

std::string to_upper_copy(const unsigned char* data, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(std::toupper(data[i]));
  return out;
}

std::wstring to_lower_copy(const std::wstring& text) {
  std::wstring out(text);
  // Wide text follows the global C++ locale, unlike the byte version, which follows the C locale.
  const std::ctype<wchar_t>& ct = std::use_facet<std::ctype<wchar_t>>(std::locale());
  if (!out.empty()) ct.tolower(&out[0], &out[0] + out.size());
  return out;
}

std::wstring to_upper_copy(const std::wstring& text) {
  std::wstring out(text);
  const std::ctype<wchar_t>& ct = std::use_facet<std::ctype<wchar_t>>(std::locale());
  if (!out.empty()) ct.toupper(&out[0], &out[0] + out.size());
  return out;
}

// A fixed set that does not depend on the locale, as isspace would; the vertical tab is not in it.
static bool trim_char(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

void trim(std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && trim_char(text[b])) ++b;
  while (e > b && trim_char(text[e - 1])) --e;
  // The tail goes first, because erasing the front would shift the position e. For text made only
  // of blanks b equals e, and the second erase empties it.
  text.erase(e);
  text.erase(0, b);
}

std::size_t count_fields(const std::string& text, char separator) {
  // Empty text has no fields, but otherwise empty fields count: "a,,b" has 3 and "," has 2.
  if (text.empty()) return 0;
  std::size_t n = 1;
  for (char c : text)
    if (c == separator) ++n;
  return n;
}

// Breaks a message at the nearest of the separators, again and again: "A because of B; C" becomes
// the lines "A", "because of B" and "C", with CR LF between them.
std::string error_text_lines(const std::string& message) {
  static const char* const seps[3] = {" because of", " and unix error is", "; "};
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t best = std::string::npos;
    int which = -1;
    for (int k = 0; k < 3; ++k) {
      std::size_t p = message.find(seps[k], from);
      // npos is the largest value, so a separator that is not found never wins.
      if (p < best) {
        best = p;
        which = k;
      }
    }
    if (which < 0) break;
    out.append(message, from, best - from).append("\r\n");
    // "; " is dropped whole. For the other two only the leading blank goes and the words open the
    // next line; without that blank the same place cannot match again.
    from = which == 2 ? best + 2 : best + 1;
  }
  out.append(message, from, std::string::npos);
  return out;
}

bool convert_string(const std::string& in, std::string& out) {
  // The bytes are copied unchanged and the result is true each time, so converted_copy can ignore
  // it.
  out = in;
  return true;
}

std::string converted_copy(const std::string& in) {
  std::string out;
  convert_string(in, out);
  return out;
}

std::size_t bounded_strlen(const char* text, std::size_t max) { return strnlen(text, max); }

// Counts 16-bit units up to a zero unit, which the text must contain.
std::size_t ucs2_length(const unsigned short* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

void current_directory(std::string& out) {
  // The buffer is one byte larger than the size given to getcwd and starts zeroed. If getcwd fails
  // the result is "./"; the root directory stays "/" without a second slash.
  std::vector<char> buf(65537, '\0');
  if (::getcwd(buf.data(), 65536))
    out.assign(buf.data());
  else
    out.assign(".");
  if (out.empty() || out.back() != '/') out.push_back('/');
}

void random_text(std::string& out, unsigned min_length, unsigned max_length) {
  static const char alphabet[] = "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
  // The upper bound is not reached: 4 and 8 give lengths from 4 to 7, and equal bounds give
  // exactly that length.
  d_uint32_t length = min_length;
  // A reversed range would wrap to a length of up to 4 G: take the minimum.
  if (max_length > min_length) length = min_length + sysrnd().next() % (max_length - min_length);
  out.resize(length);
  // 62 is the number of characters in alphabet without its terminator; the two must change
  // together.
  for (d_uint32_t i = 0; i < length; ++i) out[i] = alphabet[sysrnd().next() % 62];
}

d_uint64_t env_size(const char* name, d_uint64_t default_value) {
  const char* value = std::getenv(name);
  if (!value) return default_value;
  std::size_t len = std::strlen(value);
  std::size_t i = 0;
  while (i < len && value[i] >= '0' && value[i] <= '9') ++i;
  d_uint64_t mult = 1;
  // A unit counts only as the single last character after the digits: "64K" gives 65536, while in
  // "64KB" no multiplier is applied.
  if (i < len && i + 1 == len) {
    switch (value[i]) {
      case 'K': case 'k': mult = 1024; break;
      case 'M': case 'm': mult = 1048576; break;
      case 'G': case 'g': mult = 1073741824; break;
      default: break;
    }
  }
  // The last character is cut off only when it was a known unit; otherwise the whole text goes to
  // string_to_uint64.
  std::size_t n = mult != 1 ? len - 1 : len;
  return string_to_uint64(lstr_t(n, value)) * mult;
}
