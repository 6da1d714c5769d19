// The test programs' shared helpers: temporary directories, whole-file reads
// and writes, hex text, the text of an expected error, waiting for a state,
// root-only tests, and child processes (optionally under the unprivileged
// account 65534).
// Loggers that capture lines are in tests/support/log_capture.h.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Ends the calling test as skipped when the process does not run as root.
#define VX_SKIP_UNLESS_ROOT()                                                  \
  do {                                                                         \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (run the tests as root)"; \
  } while (0)

namespace vx_test {

// The account that unprivileged behaviour runs as.
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's content by data.
void write_file(const std::string& path, const std::string& data);

// Lower-case hex text of bytes.
std::string to_hex(const unsigned char* p, std::size_t n);
std::string to_hex(const std::string& bytes);

// A fresh directory under /tmp, removed with everything in it at the end.
// prefix names it for a person looking at /tmp while a test hangs.
class temp_dir_t {
 public:
  explicit temp_dir_t(const std::string& prefix = "vexil_test_");
  ~temp_dir_t();
  temp_dir_t(const temp_dir_t&) = delete;
  temp_dir_t& operator=(const temp_dir_t&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }
  // Names of the entries, without "." and "..".
  std::set<std::string> names() const;

 private:
  std::string path_;
};

// Fixture with a fresh temporary directory for every test.
class temp_dir_test_t : public ::testing::Test {
 protected:
  explicit temp_dir_test_t(const char* prefix) : prefix_(prefix) {}

  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& name) const { return dir + "/" + name; }
  void put(const std::string& name, const std::string& data) const { write_file(path(name), data); }
  static std::string get(const std::string& p) { return read_file(p); }

  std::string dir;

 private:
  std::string prefix_;
  std::unique_ptr<temp_dir_t> owner_;
};

// The what() of the E that f throws; "<no error>" when f returns and the
// exception propagates when it is of another type.
template <class E = std::exception>
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// A thread a test runs beside its body. Leaving the scope while it still
// runs (a failed ASSERT returned early, an exception) calls stop, which must
// make the thread end, and joins it: the failure is then reported instead of
// std::terminate ending the whole program on a joinable thread.
class guarded_thread_t {
 public:
  guarded_thread_t(std::function<void()> body, std::function<void()> stop)
      : stop_(std::move(stop)), thread_(std::move(body)) {}
  ~guarded_thread_t() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  guarded_thread_t(const guarded_thread_t&) = delete;
  guarded_thread_t& operator=(const guarded_thread_t&) = delete;

  void join() { thread_.join(); }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// Looks again every step until pred holds or within has passed since the
// call: for a state that changes without an event the test could wait on
// (a log line, a counter, another process's file). True when pred held. A
// step of zero yields instead of sleeping.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds within,
                std::chrono::milliseconds step = std::chrono::milliseconds(1));

// Drops the calling process to uid/gid 65534 with no supplementary group.
// Async-signal-safe: for forked children before exec. False on failure.
bool become_nobody();

// A started program with pipes on its three standard descriptors.
class child_process_t {
 public:
  struct options_t {
    bool as_nobody = false;                 // drop to 65534 before exec
    const std::vector<std::string>* env = nullptr;  // null: inherit
  };

  // args[0] is the program's path. A child that cannot start ends with
  // 126 (could not drop privileges) or 127 (could not exec).
  static child_process_t start(const std::vector<std::string>& args, const options_t& options);
  static child_process_t start(const std::vector<std::string>& args, bool as_nobody = false) {
    options_t o;
    o.as_nobody = as_nobody;
    return start(args, o);
  }

  child_process_t() = default;
  child_process_t(child_process_t&& other) noexcept;
  child_process_t& operator=(child_process_t&& other) noexcept;
  // Closes what is still open and waits for the child.
  ~child_process_t();

  // Writes text to the child's input, then closes it.
  void write_input(const std::string& text);
  // One byte of the standard output, or -1 when none comes within a minute.
  int read_byte();
  // Reads the standard output up to and including the first newline (or
  // its end).
  std::string read_line();
  // Closes the input, reads both outputs to their end and waits: the exit
  // status, or 128 + signal.
  int finish(std::string& out_text, std::string& err_text);
  int finish();

  pid_t pid = -1;
  int in = -1, out = -1, err = -1;

 private:
  void close_all();
};

// A Python double of a peer run as a child: its first output line is the
// port it serves on, every further line a report of what it got; closing
// its input ends it.
// Starts python3 with the script and args, its input and output on pipes
// (in_fd writes to its input, out_fd reads its output) and its error output
// appended to err_path when one is given. No shell, close-on-exec pipes.
bool spawn_python(const std::string& script, const std::vector<std::string>& args, const std::string& err_path,
                  pid_t& pid, int& in_fd, int& out_fd);

class python_double_t {
 public:
  python_double_t() = default;
  python_double_t(const python_double_t&) = delete;
  python_double_t& operator=(const python_double_t&) = delete;
  ~python_double_t() { stop(); }

  // Runs python3 with the script and args; false when no port came within
  // ten seconds.
  bool start(const std::string& script, const std::vector<std::string>& args);
  // The lines that came since the last call: waits up to first_wait_ms for
  // one, then takes what is already there.
  std::vector<std::string> read_lines(int first_wait_ms = 0);
  // Closes the input and waits for the child; safe to call again.
  void stop();

  int port = 0;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> pending_;  // read along with the port line
};

// Runs a program to its end: the exit status as child_process_t::finish.
int run_program(const std::vector<std::string>& args, std::string& out, std::string& err,
                const std::string& input = std::string(), bool as_nobody = false);

// Another process that holds an flock on path until release() or the end
// of the scope; ready tells that it took the lock. A missing file is made
// as a holder of the same account makes its lock file, open to no one else;
// as_nobody: the holder is uid 65534, on whatever stands at path.
class flock_holder_t {
 public:
  explicit flock_holder_t(const std::string& path, bool as_nobody = false);
  // Lets the child end and waits for it.
  void release();

  bool ready = false;

 private:
  child_process_t child_;
};

// Keeps an environment variable's value and puts it back (or removes the
// variable) at the end of the scope; the second form also sets it (null
// value: removes it).
class env_guard_t {
 public:
  explicit env_guard_t(const char* name);
  env_guard_t(const char* name, const char* value);
  ~env_guard_t();
  env_guard_t(const env_guard_t&) = delete;
  env_guard_t& operator=(const env_guard_t&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string value_;
};

// The exit status of "flock -n path true" in another process: 0 when the
// lock was free, 1 when someone holds it.
int flock_status(const std::string& path);

// The path of the running test program.
std::string self_exe();

// The TCP ports that listening sockets of this process are bound to. A
// server under test binds port 0 and the test reads the port back: the
// one port listening after the server opened that was not before (0 when
// not exactly one is new).
std::set<int> listening_tcp_ports();
int port_listening_since(const std::set<int>& before);

}  // namespace vx_test
