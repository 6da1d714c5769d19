// Messages with control bytes and the one line each logger writes of them:
// control bytes and DEL as "%XX", '%' and other bytes as they are, the
// message's own single trailing line feed taken as the line's end.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/log_line.h"

namespace vx_test {

struct log_line_case_t {
  std::string message;
  std::string written;
};

inline std::vector<log_line_case_t> log_line_cases() {
  std::string every_control, every_escaped;
  for (int c = 1; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += '\x7f';
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : every_control) every_escaped += std::string("%") + digits[c >> 4] + digits[c & 15];
  return {
      {"plain words", "plain words"},
      {"hello\n2026-Dec-16 10:00:00 [1] agent ERROR forged", "hello%0A2026-Dec-16 10:00:00 [1] agent ERROR forged"},
      {"over\rwritten", "over%0Dwritten"},
      {"\x1b[2J\x1b[31mred", "%1B[2J%1B[31mred"},
      {"all " + every_control + " of them", "all " + every_escaped + " of them"},
      {"100% kept, %0A and %S too", "100% kept, %0A and %S too"},
      {"ends its own line\n", "ends its own line"},
      {"two line ends\n\n", "two line ends%0A"},
      {"cr lf end\r\n", "cr lf end%0D"},
      {"\nleading break", "%0Aleading break"},
      {"utf-8 \xc3\xa9t\xc3\xa9 and \xff stay", "utf-8 \xc3\xa9t\xc3\xa9 and \xff stay"},
  };
}

// Messages of every length a caller may hand a logger: none, 1 KiB, the line
// bound, 8 MiB and 12 MiB, each of printable bytes and of control bytes
// (which the escaping makes three times as long).
struct log_bound_case_t {
  std::string name;
  std::string message;
};

inline std::vector<log_bound_case_t> log_bound_cases() {
  std::vector<log_bound_case_t> out;
  const std::pair<const char*, std::size_t> sizes[] = {
      {"0", 0}, {"1 KiB", 1024}, {"the bound", platform::log_line_limit}, {"8 MiB", 8u << 20}, {"12 MiB", 12u << 20}};
  for (const char* kind : {"printable", "control"}) {
    for (const auto& size : sizes) {
      std::string message(size.second, kind[0] == 'p' ? 'x' : '\x01');
      // Unlike its neighbours, so that no logger takes it for a repeat.
      if (!message.empty()) message[0] = kind[0] == 'p' ? 'P' : '\x02';
      out.push_back({std::string(kind) + " " + size.first, std::move(message)});
    }
  }
  return out;
}

// Whether a written line (without its line feed) keeps to the bound and ends
// with the message as the loggers write it: whole and escaped, or its
// escaped head and "...(N bytes more)", N counting the escaped bytes left
// out.
inline ::testing::AssertionResult shows_bounded(const std::string& line, const std::string& message) {
  static const char digits[] = "0123456789ABCDEF";
  auto escaped = [](const std::string& text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7F)
        (out += '%') += std::string(1, digits[c >> 4]) + digits[c & 15];
      else
        out += static_cast<char>(c);
    }
    return out;
  };
  auto ends_with = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  const std::string head = line.substr(0, 80);
  if (line.size() + 1 > platform::log_line_limit)
    return ::testing::AssertionFailure() << "a line of " << line.size() << " bytes: " << head;
  if (line.find_first_of(std::string("\n\0", 2)) != std::string::npos)
    return ::testing::AssertionFailure() << "a line break or NUL in " << head;
  static const std::regex note(R"(\.\.\.\((\d+) bytes more\)$)");
  std::smatch m;
  if (!std::regex_search(line, m, note)) {
    if (message.size() <= platform::log_line_limit && ends_with(line, escaped(message, message.size())))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "neither whole nor cut (" << message.size() << " bytes): " << head;
  }
  // The note counts the escaped bytes left out.
  const std::string whole = escaped(message, message.size());
  const std::size_t left = std::stoul(m[1]);
  if (left == 0 || left > whole.size())
    return ::testing::AssertionFailure() << left << " bytes left out of " << whole.size();
  const std::string shown = line.substr(0, static_cast<std::size_t>(m.position(0)));
  if (!ends_with(shown, whole.substr(0, whole.size() - left)))
    return ::testing::AssertionFailure() << "the text before the note is not the message's head: " << head;
  // Cut only where it had to be: the note, and the time a writer may put
  // before what it made, leave the rest.
  if (shown.size() + platform::log_cut_note_room + 64 < platform::log_line_limit)
    return ::testing::AssertionFailure() << "cut at " << shown.size() << " bytes, short of the bound";
  return ::testing::AssertionSuccess();
}

}  // namespace vx_test
