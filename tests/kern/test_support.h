// Helpers shared by the kern tests: a root logger that keeps every written
// line and a guard that installs a logger as the root for one scope.
#pragma once

#include <string>
#include <vector>

#include "kern/logger.h"
#include "tests/test_support.h"

namespace kern_test {

// Keeps every line the logger writes (header included). Not locked: for
// tests whose logging runs on one thread at a time.
class written_lines_logger_t : public if_logger_t {
 public:
  std::size_t write(const char* text) override {
    lines.push_back(text);
    return 0;
  }
  std::vector<std::string> lines;
};

// Makes l the root logger until the end of the scope.
struct root_guard_t {
  explicit root_guard_t(if_logger_t* l) : saved(if_logger_t::Log) { if_logger_t::Log = l; }
  ~root_guard_t() { if_logger_t::Log = saved; }
  root_guard_t(const root_guard_t&) = delete;
  root_guard_t& operator=(const root_guard_t&) = delete;
  if_logger_t* saved;
};

}  // namespace kern_test
