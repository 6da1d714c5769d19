#include "platform/log_line.h"

namespace platform {

namespace {

const char hex_digits[] = "0123456789ABCDEF";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Bytes data takes once escaped.
std::size_t escaped_size(const char* data, std::size_t length) {
  std::size_t size = length;
  for (std::size_t i = 0; i < length; ++i)
    if (is_control(static_cast<unsigned char>(data[i]))) size += 2;
  return size;
}

// The number of leading bytes of data whose escaped form fits in budget
// bytes, moved back to the start of a UTF-8 sequence it would split.
std::size_t fitting_head(const char* data, std::size_t length, std::size_t budget) {
  std::size_t used = 0;
  std::size_t n = 0;
  while (n < length) {
    const std::size_t step = is_control(static_cast<unsigned char>(data[n])) ? 3 : 1;
    if (used + step > budget) break;
    used += step;
    ++n;
  }
  if (n < length) {
    std::size_t back = n;
    // A continuation byte (10xxxxxx) would begin the part left out: the
    // sequence goes out whole. Only a well-formed sequence is followed back.
    while (back > 0 && n - back < 3 && (static_cast<unsigned char>(data[back]) & 0xC0) == 0x80) --back;
    const unsigned char lead = static_cast<unsigned char>(data[back]);
    if (back < n && (lead & 0xC0) == 0xC0) n = back;
  }
  return n;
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

std::size_t append_log_text(std::string& out, const char* data, std::size_t length, std::size_t room) {
  const std::size_t free_room = room > out.size() ? room - out.size() : 0;
  if (escaped_size(data, length) <= free_room) {
    append_log_escaped(out, data, length);
    return 0;
  }
  const std::size_t budget = free_room > log_cut_note_room ? free_room - log_cut_note_room : 0;
  const std::size_t kept = fitting_head(data, length, budget);
  append_log_escaped(out, data, kept);
  const std::size_t left = length - kept;
  out += "...(";
  out += std::to_string(left);
  out += " bytes more)";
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
