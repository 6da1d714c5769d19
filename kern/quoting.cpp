// %-quoting of protocol text parameters. The encoder must match the peer's
// decoder byte for byte, so all three encoder forms share one walk.
#include "kern/quoting.h"

#include "kern/conv.h"
#include "kern/exceptions.h"

namespace {

// Calls emit(text, n) for each piece of the quoted form.
template <class Emit>
void encode(const unsigned char* p, std::size_t n, Emit emit) {
  // dequote_string compares the whole token with this mark before its loop, so %Z means empty only
  // when it stands alone. Inside longer text it raises, since Z is no hex digit.
  if (n == 0) {
    emit("%Z", 2);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    bool has_next = i + 1 < n;
    // Only a CR with a byte after it is decided here: CR LF becomes one %L and uses up both bytes.
    // A CR that ends the input falls to the switch and gives %R there.
    if (c == '\r' && has_next) {
      if (p[i + 1] == '\n') {
        emit("%L", 2);
        ++i;
      } else {
        emit("%R", 2);
      }
      continue;
    }
    // "a, b" becomes "a%Mb", while "a,b" stays as it is. A comma at the very end reaches the
    // default branch and is written unchanged.
    if (c == ',' && has_next) {
      if (p[i + 1] == ' ') {
        emit("%M", 2);
        ++i;
      } else {
        emit(",", 1);
      }
      continue;
    }
    switch (c) {
      case '\t': emit("%T", 2); continue;
      case '\n': emit("%N", 2); continue;
      case '\r': emit("%R", 2); continue;
      case ' ': emit("%S", 2); continue;
      case '%': emit("%P", 2); continue;
      default: break;
    }
    // The widest case: one byte becomes three, so 0x07 gives %07.
    if (c < 0x21 || c > 0x7E) {
      char hex[3] = {'%', hex_digit(c >> 4), hex_digit(c & 0x0F)};
      emit(hex, 3);
    } else {
      char b = static_cast<char>(c);
      emit(&b, 1);
    }
  }
}

inline int hex_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void quote_string(const unsigned char* data, std::size_t length, std::string& out) {
  // An estimate, not a bound: input made of hex-escaped bytes triples, and append then grows the
  // string further.
  out.reserve(out.size() + 2 * length);
  encode(data, length, [&out](const char* s, std::size_t n) { out.append(s, n); });
}

std::size_t quoted_length(const unsigned char* data, std::size_t length) {
  std::size_t total = 0;
  // encode takes its callback by value, so the running total must be captured by reference to
  // survive the call.
  encode(data, length, [&total](const char*, std::size_t n) { total += n; });
  return total;
}

std::size_t quote_to_buffer(const unsigned char* data, std::size_t length, char* out) {
  std::size_t pos = 0;
  encode(data, length, [out, &pos](const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[pos++] = s[i];
  });
  return pos;
}

void dequote_string(lstr_t quoted, std::string& out) {
  KERN_POINT();
  // out is emptied before quoted is read, so quoted must not point into out. After a raise, out
  // keeps the bytes decoded so far.
  out.clear();
  const int qlen = static_cast<int>(quoted.len);
  if (quoted.len == 0 || quoted == lstr_t(2, "%Z")) return;
  out.reserve(quoted.len);
  const char* p = quoted.ptr;
  const std::size_t n = quoted.len;
  for (std::size_t i = 0; i < n;) {
    char c = p[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n)
      KERN_THROW(quoted_format_exception_shell_t, "single %% at end: \"%.*s\"", qlen, p);
    // None of these letters is a hex digit, so a two-character escape cannot be confused with the
    // start of %XX.
    switch (p[i + 1]) {
      case 'L': out.append("\r\n", 2); i += 2; continue;
      case 'M': out.append(", ", 2); i += 2; continue;
      case 'N': out.push_back('\n'); i += 2; continue;
      case 'P': out.push_back('%'); i += 2; continue;
      case 'R': out.push_back('\r'); i += 2; continue;
      case 'S': out.push_back(' '); i += 2; continue;
      case 'T': out.push_back('\t'); i += 2; continue;
      default: break;
    }
    // For "ab%4" the length is 4 and i is 2, so the second digit would lie past the end.
    if (i + 2 >= n)
      KERN_THROW(quoted_format_exception_shell_t, "single char after %%: \"%.*s\"", qlen, p);
    int hi = hex_of(p[i + 1]);
    int lo = hex_of(p[i + 2]);
    // The reported position is the one just past the escape: "%G1" at the start gives 3.
    if (hi < 0 || lo < 0)
      KERN_THROW(quoted_format_exception_shell_t, "invalid quoted string \"%.*s\" at %lu", qlen, p,
                 static_cast<unsigned long>(i + 3));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 3;
  }
}
