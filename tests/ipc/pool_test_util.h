// Helpers of the session and pool tests: a Python peer process driven
// through its standard input and output, and a recording connection handler.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/vx_pool.h"

namespace pool_test {

class PyPeer {
 public:
  // With a user id, the peer runs as that user (the caller is root).
  explicit PyPeer(const std::vector<std::string>& args, int uid = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(VEXIL_TEST_SOURCE_DIR) + "/ipc/pool_peer.py";
    std::vector<std::string> all = {"python3", script};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                       ::setuid(static_cast<uid_t>(uid)) != 0))
        ::_exit(126);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_to = in[1];
    m_from = ::fdopen(out[0], "r");
  }
  ~PyPeer() {
    Kill();
    if (m_from) std::fclose(m_from);
  }
  // The next line the peer printed, without its newline ("" at its end).
  std::string Line() {
    char buf[4096];
    if (!m_from || !std::fgets(buf, sizeof(buf), m_from)) return std::string();
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Sends one command and waits for its "ok".
  bool Command(const std::string& line) { return Ask(line) == "ok"; }
  // Sends one command and gives the line that answers it.
  std::string Ask(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(m_to, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::string();
    return Line();
  }
  void Kill() {
    if (m_to >= 0) ::close(m_to);
    m_to = -1;
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_to = -1;
  FILE* m_from = nullptr;
};

// Records the descriptors of opened and closed connections; tests wait for
// a count to be reached.
class RecordingHandler : public vexil::ipc::VxIfConnectionHandler {
 public:
  bool NotifyOpen(const vexil::ipc::VxIfIPCPtr& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_opened.push_back(c->GetHandle());
    m_cond.notify_all();
    return m_accept;
  }
  void NotifyClose(const vexil::ipc::VxIfIPCPtr& c) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed.push_back(c->GetHandle());
    m_cond.notify_all();
  }
  bool WaitOpened(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_opened.size() >= n; });
  }
  bool WaitClosed(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_closed.size() >= n; });
  }
  std::vector<int> Opened() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
  }
  std::vector<int> Closed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<int> m_opened, m_closed;
  bool m_accept = true;
};

}  // namespace pool_test
