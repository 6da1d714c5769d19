/*
 * Reads a map file whole, then adds up the address ranges its lines begin with. The text is
 * collected before parsing because a read may end in the middle of a line.
 */
#include "platform/procmap.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fd.h"

namespace platform {

namespace {

bool parse_hex(const char*& p, const char* end, std::uint64_t& value) {
  const char* start = p;
  std::uint64_t v = 0;
  while (p < end) {
    char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    // Refuses a digit that would push bits out at the top: sixteen significant digits fit, a
    // seventeenth does not.
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | d;
    ++p;
  }
  value = v;
  return p != start;
}

// "1000-3000 r-xp" gives 0x3000 - 0x1000 = 8192, and "3000-1000" gives 0.
std::uint64_t line_size(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  std::uint64_t start, stop;
  if (!parse_hex(p, end, start)) return 0;
  if (p >= end || *p != '-') return 0;
  ++p;
  if (!parse_hex(p, end, stop)) return 0;
  // The second number must end at a blank or the line's end, so "1000-3000x" adds nothing.
  if (p < end && *p != ' ' && *p != '\t' && *p != '\r') return 0;
  return start < stop ? stop - start : 0;
}

}  // namespace

std::uint64_t mapped_bytes_of_text(const std::string& text) {
  std::uint64_t total = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* eol = p;
    while (eol < end && *eol != '\n') ++eol;
    total += line_size(p, eol);
    // A last line without a line feed is counted as well.
    p = eol < end ? eol + 1 : end;
  }
  return total;
}

std::uint64_t mapped_bytes(const char* path) {
  unique_fd_t fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = retry_eintr([&] { return read(fd.get(), buf, sizeof(buf)); });
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  return mapped_bytes_of_text(text);
}

}  // namespace platform
