// Test helper of the thread and runnable tests: a root logger that keeps
// every written line (header included) in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kern/logger.h"
#include "tests/kern/test_support.h"

class line_capture_logger_t : public if_logger_t {
 public:
  line_capture_logger_t() { set_level(LL_DEBUG3); }
  std::size_t write(const char* text) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(text);
    return 0;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Index of the first line containing what, or -1.
  int find(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(what) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a line capture logger as the root for one scope.
class root_capture_t {
 public:
  line_capture_logger_t log;

 private:
  kern_test::root_guard_t guard_{&log};
};
