// The DNS server double (testbed/dns_server.py) run as a child process for
// tests that resolve names: it serves a table of records on 127.0.0.1 and
// reports every query it gets.
#pragma once

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace kern_test {

// One output line per query after the port line.
class dns_double_t : public vx_test::python_double_t {
 public:
  bool start(const std::string& table) {
    return python_double_t::start(VEXIL_TEST_SOURCE_DIR "/../testbed/dns_server.py", {table});
  }

  // Queries reported since the last call. A query's line is written before
  // its answer, so every query of a finished lookup is already there.
  std::vector<std::string> take_queries() { return read_lines(0); }
};

}  // namespace kern_test
