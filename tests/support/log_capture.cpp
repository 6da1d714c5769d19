/*
 * Captures what code under test logs, in two ways. The root logger double records each message
 * that passes its level in log() and the finished line in write(), both under one mutex, and its
 * queries work on copies or under that lock. The IPC capture points that library's channel at a
 * file in a temporary directory and reads the file back for each query, so it must be alive while
 * the logging happens.
 */
#include "tests/support/log_capture.h"

#include <fstream>

#include "ipc/vx_log.h"
#include "kern/conv.h"
#include "kern/startup.h"

namespace vx_test {

void capture_logger_t::log(int level, const char* fmt, va_list args) {
  if (!is_enabled(level)) return;
  va_list copy;
  // Formatting uses up a va_list, and the base class still needs args below.
  va_copy(copy, args);
  std::string text;
  vformat(text, fmt, copy);
  va_end(copy);
  {
    // The lock covers only this append: write() takes the same mutex, which a thread cannot lock
    // twice.
    std::lock_guard<std::mutex> g(mutex_);
    messages_.emplace_back(level, text);
  }
  if_logger_t::log(level, fmt, args);
}

std::size_t capture_logger_t::write(const char* text) {
  std::lock_guard<std::mutex> g(mutex_);
  lines_.push_back(text);
  return lines_.back().size();
}

std::vector<std::pair<int, std::string>> capture_logger_t::messages() {
  std::lock_guard<std::mutex> g(mutex_);
  return messages_;
}

// Goes through messages(), so the lock is already released while the copy is walked.
std::vector<std::string> capture_logger_t::texts() {
  std::vector<std::string> out;
  for (const auto& m : messages()) out.push_back(m.second);
  return out;
}

std::vector<std::string> capture_logger_t::lines() {
  std::lock_guard<std::mutex> g(mutex_);
  return lines_;
}

bool capture_logger_t::has(int level, const std::string& text) {
  for (const auto& m : messages())
    if (m.first == level && m.second == text) return true;
  return false;
}

bool capture_logger_t::any_contains(const std::string& part) {
  for (const auto& m : messages())
    if (m.second.find(part) != std::string::npos) return true;
  return false;
}

// Searches the written lines, headers included, and not the bare messages that has() looks at.
int capture_logger_t::find(const std::string& what) {
  std::lock_guard<std::mutex> g(mutex_);
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].find(what) != std::string::npos) return static_cast<int>(i);
  return -1;
}

void capture_logger_t::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  messages_.clear();
  lines_.clear();
}

started_root_capture_t::started_root_capture_t(int level) {
  kern_n::base_startup();
  capture_.reset(new root_capture_t(level));
}

ipc_log_capture_t::ipc_log_capture_t(int level) {
  using vexil::base::GetIpcLog;
  if (level < 0) level = vexil::base::LogClass::kDebug;
  // Read before Init changes it, so that the destructor can put it back.
  old_level_ = GetIpcLog().GetLevel();
  GetIpcLog().Init(dir_.file("ipc.log"), level, GetIpcLog().GetFacility(), false);
}

ipc_log_capture_t::~ipc_log_capture_t() {
  using vexil::base::GetIpcLog;
  GetIpcLog().Init("", old_level_, GetIpcLog().GetFacility(), false);
}

std::vector<std::string> ipc_log_capture_t::lines() const {
  std::ifstream in(dir_.file("ipc.log"));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string ipc_log_capture_t::text() const { return read_file(dir_.file("ipc.log")); }

// With the tag " ERROR ", a line containing "ipc ERROR lost" gives "lost": the 3 stands for the
// length of "ipc". Lines without the tag are left out.
std::vector<std::string> ipc_log_capture_t::messages(const std::string& tag) const {
  std::vector<std::string> out;
  for (const std::string& l : lines()) {
    const std::size_t p = l.find("ipc" + tag);
    if (p != std::string::npos) out.push_back(l.substr(p + 3 + tag.size()));
  }
  return out;
}

bool ipc_log_capture_t::contains(const std::string& tag, const std::string& message) const {
  for (const std::string& m : messages(tag))
    if (m == message) return true;
  return false;
}

void ipc_log_capture_t::clear() const { std::ofstream(dir_.file("ipc.log"), std::ios::trunc); }

}  // namespace vx_test
