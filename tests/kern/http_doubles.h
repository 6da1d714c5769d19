// Python doubles of HTTP peers (testbed/stat_server.py, testbed/http_proxy.py)
// run as children: the first output line is the port, then one JSON line
// per request; closing their input ends them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace http_test {

class py_double_t : public vx_test::python_double_t {
 public:
  // Runs testbed/<script> with args; false when no port came.
  bool start(const std::string& script, const std::vector<std::string>& args) {
    return python_double_t::start(std::string(VEXIL_TEST_SOURCE_DIR "/../testbed/") + script, args);
  }

  // The request lines reported so far (each written before its answer).
  const std::vector<std::string>& requests() {
    std::vector<std::string> more = read_lines(0);
    lines_.insert(lines_.end(), more.begin(), more.end());
    return lines_;
  }

  // Waits up to 20 s until n request lines have come in all.
  bool wait_requests(std::size_t n) {
    for (int i = 0; i < 200 && requests().size() < n; ++i) {
      std::vector<std::string> more = read_lines(100);
      lines_.insert(lines_.end(), more.begin(), more.end());
    }
    return lines_.size() >= n;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace http_test
