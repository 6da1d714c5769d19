/*
 * Gives the tests their files, temporary directories, child processes, locks and guards for the
 * environment. Children are started with pipes on their standard streams, and what is written to
 * them must be followed by closing the input, since that is how most helpers here tell a child to
 * end. Objects that own a directory, child or variable release or restore it in their destructor.
 * The socket functions at the end find a port by comparing this process's listening sockets before
 * and after.
 */
#include "tests/support/support.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace vx_test {

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The high half of each byte comes first: 0x1F gives "1f".
std::string to_hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string to_hex(const std::string& bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

temp_dir_t::temp_dir_t(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own buffer. On failure path_ stays
  // empty, which the destructor and SetUp test for.
  if (::mkdtemp(&tmpl[0]) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory " << tmpl;
    return;
  }
  path_ = tmpl;
}

temp_dir_t::~temp_dir_t() {
  if (path_.empty()) return;
  boost::system::error_code ec;
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  boost::filesystem::remove_all(path_, ec);
}

std::set<std::string> temp_dir_t::names() const {
  std::set<std::string> out;
  DIR* d = ::opendir(path_.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

void temp_dir_test_t::SetUp() {
  owner_.reset(new temp_dir_t(prefix_));
  // A fatal failure in SetUp keeps the test body from running without a directory.
  ASSERT_FALSE(owner_->path().empty());
  dir = owner_->path();
}

void temp_dir_test_t::TearDown() { owner_.reset(); }

// The condition is tested before the clock, so it runs at least once even with a time of 0, and
// once more after the last sleep.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (step.count() > 0)
      std::this_thread::sleep_for(step);
    else
      std::this_thread::yield();
  }
}

// The user comes last: once root is given up, the groups can no longer be changed.
bool become_nobody() {
  const gid_t groups[] = {nobody_gid};
  return ::setgroups(1, groups) == 0 && ::setgid(nobody_gid) == 0 && ::setuid(nobody_uid) == 0;
}

child_process_t child_process_t::start(const std::vector<std::string>& args, const options_t& options) {
  child_process_t c;
  int in[2], out[2], err[2];
  // With close-on-exec, a child started later does not inherit these ends. A stray copy of a write
  // end would keep its reader from ever seeing the end of the data.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return c;
  }
  // Everything the child needs is built before fork.
  std::vector<char*> argv;
  // These point into the caller's strings, which stay alive until the child has replaced its
  // image.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  c.pid = ::fork();
  if (c.pid == 0) {
    // dup2 clears close-on-exec on 0, 1 and 2, so just these survive the exec. _exit leaves
    // without running the parent's exit handlers or flushing its copied buffers. 127 means a
    // failed setup or exec, 126 a failed change of user.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    if (options.as_nobody && !become_nobody()) ::_exit(126);
    if (options.env)
      ::execve(argv[0], argv.data(), envp.data());
    else
      ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  if (c.pid < 0) {
    ADD_FAILURE() << "fork failed";
    c.close_all();
  }
  return c;
}

child_process_t::child_process_t(child_process_t&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's former child and pipes to other, whose destructor then ends and
// closes them.
child_process_t& child_process_t::operator=(child_process_t&& other) noexcept {
  if (this != &other) {
    std::swap(pid, other.pid);
    std::swap(in, other.in);
    std::swap(out, other.out);
    std::swap(err, other.err);
  }
  return *this;
}

child_process_t::~child_process_t() {
  if (pid > 0) finish();
  close_all();
}

void child_process_t::close_all() {
  for (int* fd : {&in, &out, &err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Closes the input even for an empty text, so a child that reads to the end can go on. It
// therefore suits a child's whole input, not one piece of several.
void child_process_t::write_input(const std::string& text) {
  std::size_t done = 0;
  while (in >= 0 && done < text.size()) {
    const ssize_t n = ::write(in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(text.size(), done);
  if (in >= 0) ::close(in);
  in = -1;
}

// Gives -1 on a timeout of 60 seconds, an end or an error. The byte is unsigned, so 0xFF comes
// back as 255 and not as -1.
int child_process_t::read_byte() {
  struct pollfd p = {out, POLLIN, 0};
  if (::poll(&p, 1, 60000) <= 0) return -1;
  unsigned char byte;
  return ::read(out, &byte, 1) == 1 ? byte : -1;
}

// Reads byte by byte so that nothing after the line is taken from the pipe; finish() still gets
// the rest. The line feed is kept, which tells a full line from one cut short.
std::string child_process_t::read_line() {
  std::string line;
  for (int c; (c = read_byte()) >= 0;) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

// Reads both outputs together. Reading one to its end first could hang, with the child blocked on
// the other pipe once that is full.
int child_process_t::finish(std::string& out_text, std::string& err_text) {
  if (in >= 0) ::close(in);
  in = -1;
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  int open_count = (out >= 0) + (err >= 0);
  while (open_count > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report only POLLHUP, so that has to lead to a read as well, which then
      // returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // From here the array alone says which descriptors are still open; those left after a timeout
  // are closed just below.
  out = err = -1;
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  if (pid > 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
  // A death by signal is given the shell's way: SIGKILL (9) becomes 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int child_process_t::finish() {
  std::string out_text, err_text;
  return finish(out_text, err_text);
}

// Without an err_path the child shares this process's stderr; with one it appends, so earlier
// output in the file is kept. When the spawn itself fails, in_fd and out_fd are still open and the
// caller must close them.
bool spawn_python(const std::string& script, const std::vector<std::string>& args, const std::string& err_path,
                  pid_t& pid, int& in_fd, int& out_fd) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  std::vector<const char*> argv = {"python3", script.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!err_path.empty())
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid = -1;
  const int rc = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_fd = in[1];
  out_fd = out[0];
  if (rc != 0) pid = -1;
  return rc == 0;
}

// The script's first line must be its port number. Further lines that came along with it are kept
// for the next read_lines().
bool python_double_t::start(const std::string& script, const std::vector<std::string>& args) {
  if (!spawn_python(script, args, std::string(), pid_, in_, out_)) return false;
  std::vector<std::string> first = read_lines(10000);
  if (first.empty()) return false;
  port = std::stoi(first[0]);
  pending_.assign(first.begin() + 1, first.end());
  return port > 0;
}

// Waits only for the first line, then takes what is already there without waiting. Lines kept from
// start() count as that first line, and an unfinished one stays in partial_.
std::vector<std::string> python_double_t::read_lines(int first_wait_ms) {
  std::vector<std::string> lines;
  lines.swap(pending_);
  int wait = lines.empty() ? first_wait_ms : 0;
  while (out_ >= 0) {
    pollfd p = {out_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    partial_.append(buf, static_cast<std::size_t>(n));
    std::string::size_type nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    if (!lines.empty()) wait = 0;
  }
  return lines;
}

// Waits without a time limit, so the script has to end when its input does.
void python_double_t::stop() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

int run_program(const std::vector<std::string>& args, std::string& out, std::string& err,
                const std::string& input, bool as_nobody) {
  child_process_t c = child_process_t::start(args, as_nobody);
  c.write_input(input);
  return c.finish(out, err);
}

flock_holder_t::flock_holder_t(const std::string& path, bool as_nobody) {
  if (!as_nobody) {
    // Creates the file under the test's own user before flock opens it; O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  // The shell runs under the lock and waits at "read x" until release() closes its input. If the
  // lock is already taken, flock -n ends at once, "held" is never printed and ready is false.
  child_ = child_process_t::start({"/usr/bin/flock", "-n", path, "/bin/sh", "-c", "echo held; read x"}, as_nobody);
  ready = child_.read_line() == "held\n";
}

void flock_holder_t::release() { child_.finish(); }

env_guard_t::env_guard_t(const char* name) : name_(name) {
  const char* v = ::getenv(name);
  // Kept apart from the value, because a variable set to an empty text is not the same as an unset
  // one.
  had_ = v != nullptr;
  if (v) value_ = v;
}

// The other constructor saves the old state before anything changes here. A null value removes the
// variable.
env_guard_t::env_guard_t(const char* name, const char* value) : env_guard_t(name) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

env_guard_t::~env_guard_t() {
  if (had_)
    ::setenv(name_.c_str(), value_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Gives 0 when the lock was free and 1 when someone else holds it, as flock -n does not wait.
int flock_status(const std::string& path) {
  std::string out, err;
  return run_program({"/usr/bin/flock", "-n", path, "/bin/true"}, out, err);
}

std::string self_exe() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Goes through this process's own descriptors; one that is not a socket fails getsockopt and is
// passed over. A port listening on both IPv4 and IPv6 appears once in the set.
std::set<int> listening_tcp_ports() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_storage address;
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family == AF_INET)
      out.insert(ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port));
    else if (address.ss_family == AF_INET6)
      out.insert(ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port));
  }
  ::closedir(d);
  return out;
}

// The answer must be unambiguous: with {80} before, {80, 5000} now gives 5000, while {80, 5000,
// 5001} gives 0, as does no new port.
int port_listening_since(const std::set<int>& before) {
  int found = 0;
  for (int port : listening_tcp_ports()) {
    if (before.count(port)) continue;
    if (found) return 0;
    found = port;
  }
  return found;
}

}  // namespace vx_test
