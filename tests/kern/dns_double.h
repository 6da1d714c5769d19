// The DNS server double (testbed/dns_server.py) run as a child process for
// tests that resolve names: it serves a table of records on 127.0.0.1 and
// reports every query it gets.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kern_test {

// The Python double as a child: its first output line is the port, then
// one line per query; closing its input ends it.
class dns_double_t {
 public:
  bool start(const std::string& table) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string script = VEXIL_TEST_SOURCE_DIR "/../testbed" "/dns_server.py";
    const char* argv[] = {"python3", script.c_str(), table.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) ::_exit(127);
      ::execv("/usr/bin/python3", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    std::vector<std::string> first = read_lines(10000, true);
    if (first.empty()) return false;
    port = std::stoi(first[0]);
    pending_queries_ = std::vector<std::string>(first.begin() + 1, first.end());
    return port > 0;
  }

  // Queries reported since the last call. A query's line is written before
  // its answer, so every query of a finished lookup is already there.
  std::vector<std::string> take_queries() {
    std::vector<std::string> q = pending_queries_;
    pending_queries_.clear();
    std::vector<std::string> more = read_lines(0, false);
    q.insert(q.end(), more.begin(), more.end());
    return q;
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
  std::vector<std::string> read_lines(int wait_ms, bool until_one) {
    std::vector<std::string> lines;
    for (;;) {
      pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, static_cast<std::size_t>(n));
      std::string::size_type nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
      if (until_one && !lines.empty()) break;
    }
    return lines;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> pending_queries_;
};

}  // namespace kern_test
