// Shared pieces of the agent core tests: a temporary directory, an agent
// stand-in with a chosen run mode, a root logger that keeps messages, the
// text of an expected error, another process holding an flock, and the
// credentials stored in a cache directory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/subsystem.h"
#include "kern/conv.h"
#include "kern/logger.h"
#include "kern/startup.h"

namespace core_test {

class temp_dir_t {
 public:
  temp_dir_t() {
    char tmpl[] = "/tmp/vexil_core_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~temp_dir_t() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class fake_agent_t : public agent_t {
 public:
  explicit fake_agent_t(int mode = AGENT_MODE_DAEMON) : mode(mode) {}
  boost::asio::io_service& get_io_service() override { return io; }
  void run() override {}
  void drop_credentials() override {}
  void set_credentials(const std::string&, const std::string&) override {}
  void force_update_all() override {}
  void force_update_failed() override {}
  void export_config(const std::string&) override {}
  int agent_mode() override { return mode; }
  bool enterprise_mode() override { return true; }

  boost::asio::io_service io;
  int mode;
};

// Keeps (level, message) of every line; enabled for every level.
class capture_logger_t : public if_logger_t {
 public:
  capture_logger_t() { set_level(LL_DEBUG3); }
  void log(int level, const char* fmt, va_list args) override {
    std::string text;
    vformat(text, fmt, args);
    std::lock_guard<std::mutex> g(mutex_);
    lines_.emplace_back(level, text);
  }
  std::size_t write(const char*) override { return 0; }
  std::vector<std::pair<int, std::string> > lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  bool has(int level, const std::string& text) {
    for (const auto& l : lines())
      if (l.first == level && l.second == text) return true;
    return false;
  }
  bool any_contains(const std::string& part) {
    for (const auto& l : lines())
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string> > lines_;
};

// Installs a capture logger as the root logger for one test.
class log_capture_t {
 public:
  log_capture_t() : previous_(if_logger_t::Log) {
    kern_n::base_startup();
    previous_ = if_logger_t::Log;
    if_logger_t::Log = &logger;
  }
  ~log_capture_t() { if_logger_t::Log = previous_; }
  capture_logger_t logger;

 private:
  if_logger_t* previous_;
};

// The text of the std::exception that f throws.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A child process that holds an flock on path until its stdin closes.
struct flock_holder_t {
  explicit flock_holder_t(const std::string& path) {
    int in[2], out[2];
    EXPECT_EQ(0, ::pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, ::pipe2(out, O_CLOEXEC));
    const char* argv[] = {"flock", "-n", path.c_str(), "/bin/sh", "-c", "echo held; read x", nullptr};
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv("/usr/bin/flock", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    char buf[8] = {};
    ready = ::read(out[0], buf, sizeof buf) > 0;
    ::close(out[0]);
  }
  ~flock_holder_t() { release(); }
  // Lets the child end and waits for it.
  void release() {
    if (pid <= 0) return;
    ::close(to_child);
    int status;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  pid_t pid;
  int to_child;
  bool ready;
};

// The (id, password) pair of the "pwd" entry of a cache directory.
inline std::pair<std::string, std::string> stored_credentials(const std::string& cache_dir) {
  fake_agent_t fake;
  boost::intrusive_ptr<cache_t> cache(cache_t::create(fake, cache_dir, false));
  config_t config;
  cache->configure(config);
  std::string text;
  cache->load("pwd", text);
  std::istringstream in(text);
  boost::archive::text_iarchive archive(in);
  std::pair<std::string, std::string> pair;
  archive >> pair;
  return pair;
}

}  // namespace core_test
