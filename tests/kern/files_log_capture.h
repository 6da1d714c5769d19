// Root logger for tests that records every enabled message's text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kern/conv.h"
#include "kern/logger.h"

// Swaps itself in as if_logger_t::Log on construction and puts the previous logger back on
// destruction, so nested instances must end in reverse order. log formats each message into lines;
// write discards its text.
class capture_logger_t : public if_logger_t {
 public:
  explicit capture_logger_t(int level) {
    set_level(level);
    saved_ = if_logger_t::Log;
    if_logger_t::Log = this;
  }
  ~capture_logger_t() override { if_logger_t::Log = saved_; }

  void log(int level, const char* fmt, va_list args) override {
    std::string text;
    vformat(text, fmt, args);
    lines.emplace_back(level, text);
  }
  std::size_t write(const char*) override { return 0; }

  std::vector<std::pair<int, std::string>> lines;

 private:
  if_logger_t* saved_;
};
