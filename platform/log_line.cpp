#include "platform/log_line.h"

namespace platform {

namespace {

const char hex_digits[] = "0123456789ABCDEF";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence a valid lead byte starts; 0 for any other
// byte (ASCII, a continuation byte, 0xC0, 0xC1 and 0xF5-0xFF never lead).
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The number of leading bytes of data whose escaped form fits in budget
// bytes, at a point where it may be cut.
std::size_t fitting_head(const char* data, std::size_t length, std::size_t budget) {
  std::size_t used = 0;
  std::size_t n = 0;
  while (n < length) {
    const std::size_t step = is_control(static_cast<unsigned char>(data[n])) ? 3 : 1;
    if (used + step > budget) break;
    used += step;
    ++n;
  }
  return log_cut_point(data, length, n);
}

void append_cut_note(std::string& out, std::size_t left) {
  out += "...(";
  out += std::to_string(left);
  out += " bytes more)";
}

}  // namespace

void append_log_escaped(std::string& out, const char* data, std::size_t length) {
  out.reserve(out.size() + length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (is_control(c)) {
      out.push_back('%');
      out.push_back(hex_digits[c >> 4]);
      out.push_back(hex_digits[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::size_t log_escaped_size(const char* data, std::size_t length) {
  std::size_t size = length;
  for (std::size_t i = 0; i < length; ++i)
    if (is_control(static_cast<unsigned char>(data[i]))) size += 2;
  return size;
}

std::size_t log_cut_point(const char* data, std::size_t length, std::size_t n) {
  if (n >= length) return length;
  // An escape "%XX" that the cut would split goes out whole or not at all.
  for (std::size_t back = 1; back <= 2 && back <= n; ++back) {
    const std::size_t at = n - back;
    if (data[at] == '%' && at + 2 < length && is_hex(data[at + 1]) && is_hex(data[at + 2])) return at;
  }
  // A continuation byte (10xxxxxx) would begin the part left out: the
  // sequence goes out whole. Only a sequence that a valid lead byte starts,
  // and that reaches past the cut, is followed back.
  if (!is_continuation(static_cast<unsigned char>(data[n]))) return n;
  std::size_t back = n;
  while (back > 0 && n - back < 3 && is_continuation(static_cast<unsigned char>(data[back - 1]))) --back;
  if (back == 0) return n;
  const std::size_t lead = back - 1;
  const std::size_t size = sequence_length(static_cast<unsigned char>(data[lead]));
  if (size != 0 && lead + size > n) return lead;
  return n;
}

std::size_t append_log_text(std::string& out, const char* data, std::size_t length, std::size_t room) {
  const std::size_t whole = log_escaped_size(data, length);
  const std::size_t free_room = room > out.size() ? room - out.size() : 0;
  if (whole <= free_room) {
    append_log_escaped(out, data, length);
    return 0;
  }
  if (free_room < log_cut_note_room) {
    // What out holds already leaves no room for the note: its own tail
    // (escaped text as well) gives way and is counted with data.
    const std::size_t keep = room > log_cut_note_room ? room - log_cut_note_room : 0;
    const std::size_t kept = log_cut_point(out.data(), out.size(), keep);
    const std::size_t left = out.size() - kept + whole;
    out.resize(kept);
    append_cut_note(out, left);
    return left;
  }
  const std::size_t kept = fitting_head(data, length, free_room - log_cut_note_room);
  append_log_escaped(out, data, kept);
  const std::size_t left = whole - log_escaped_size(data, kept);
  append_cut_note(out, left);
  return left;
}

bool bound_log_line(const char* text, std::size_t length, std::string& out) {
  const std::size_t body = length && text[length - 1] == '\n' ? length - 1 : length;
  std::size_t i = 0;
  while (i < body && !is_control(static_cast<unsigned char>(text[i]))) ++i;
  if (i == body && length <= log_line_limit) return false;
  out.clear();
  append_log_text(out, text, body, log_text_limit);
  if (body < length) out.push_back('\n');
  return true;
}

}  // namespace platform
