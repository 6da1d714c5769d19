// Python doubles of HTTP peers (testbed/stat_server.py, testbed/http_proxy.py)
// run as children: the first output line is the port, then one JSON line
// per request; closing their input ends them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace http_test {

class py_double_t {
 public:
  py_double_t() = default;
  py_double_t(const py_double_t&) = delete;
  py_double_t& operator=(const py_double_t&) = delete;
  ~py_double_t() { stop(); }

  // Runs testbed/<script> with args; false when no port came.
  bool start(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string path = std::string(VEXIL_TEST_SOURCE_DIR "/../testbed") + "/" + script;
    std::vector<const char*> argv = {"python3", path.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
      ::execv("/usr/bin/python3", const_cast<char**>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    read_some(10000);
    if (lines_.empty()) return false;
    port = std::stoi(lines_[0]);
    lines_.erase(lines_.begin());
    return port > 0;
  }

  // The request lines reported so far (each written before its answer).
  const std::vector<std::string>& requests() {
    read_some(0);
    return lines_;
  }

  void stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  int port = 0;

 private:
  void read_some(int first_wait_ms) {
    int wait = first_wait_ms;
    for (;;) {
      pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) return;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      partial_.append(buf, static_cast<std::size_t>(n));
      std::string::size_type nl;
      bool got = false;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
        got = true;
      }
      if (got) wait = 0;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace http_test
