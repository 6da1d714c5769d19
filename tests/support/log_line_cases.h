// Messages with control bytes and the one line each logger writes of them:
// control bytes and DEL as "%XX", '%' and other bytes as they are, the
// message's own single trailing line feed taken as the line's end.
#pragma once

#include <string>
#include <vector>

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

}  // namespace vx_test
