#include "agent/interfaces/process_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>

#include "agent/core/log_mgr.h"
#include "agent/core/utils.h"
#include "kern/logger.h"
#include "kern/textutil.h"
#include "platform/fd.h"

extern char** environ;


namespace {

using process::status_t;
using process::stream_t;

// A line run without "\n" is handed out in pieces of this size, so that a
// child cannot make the agent buffer without bound.
const std::size_t line_piece_max = 64 * 1024;

class process_impl_t : public process::process_t {
 public:
  process_impl_t(boost::asio::io_service& io, const process::exit_callback_t& on_exit)
      : io(io), pid_(0), on_exit(on_exit) {
    status_.state = process::state_running;
    status_.code = 0;
  }

  ~process_impl_t() override {
    KERN_LOG(LL_DEBUG2, "[Process mgr] Process with %d: destroyed.", pid_);
    {
      boost::mutex::scoped_lock lock(mutex);
      on_exit.clear();
      if (status_.state == process::state_running && pid_ > 0) ::kill(pid_, SIGKILL);
    }
    for (int i = 2; i >= 0; --i) {
      if (!ends[i]) continue;
      boost::system::error_code ec;
      ends[i]->close(ec);
      ends[i].reset();
    }
  }

  stream_t& in_stream() override { return descriptor(0); }
  stream_t& out_stream() override { return descriptor(1); }
  stream_t& err_stream() override { return descriptor(2); }
  stream_t& descriptor(int index) override {
    if (index < 0 || index > 2 || !ends[index])
      throw std::logic_error("descriptor " + std::to_string(index) + " of process " +
                             std::to_string(pid_) + " has no socket");
    return *ends[index];
  }
  bool has_descriptor(int index) const { return index >= 0 && index <= 2 && ends[index]; }

  void terminate(bool drop_callback) override {
    boost::mutex::scoped_lock lock(mutex);
    if (drop_callback) on_exit.clear();
    if (status_.state == process::state_running) ::kill(pid_, SIGKILL);
  }

  void kill(int signal) override {
    boost::mutex::scoped_lock lock(mutex);
    if (status_.state == process::state_running) ::kill(pid_, signal);
  }

  int pid() override { return pid_; }

  status_t status() override {
    boost::mutex::scoped_lock lock(mutex);
    return status_;
  }

  // Under mutex, which the caller holds: the final status is stored in the
  // same critical section in which the child is reaped, so nothing can
  // signal the pid once it may belong to someone else.
  void deliver_locked(const status_t& status) {
    status_ = status;
    if (status_.state == process::state_running || !on_exit) return;
    // A child ends once: the callback goes with the status, so an owner it
    // holds (a task keeping this handle) is not kept alive by it.
    process::exit_callback_t call;
    call.swap(on_exit);
    io.post(std::bind(std::move(call), status_));
  }

  boost::mutex mutex;
  boost::asio::io_service& io;
  std::unique_ptr<stream_t> ends[3];
  int pid_;
  status_t status_;
  process::exit_callback_t on_exit;
};

// Where a program is looked for, in execvp's order; built before fork
// because the child may only make async-signal-safe calls.
std::vector<std::string> pm_program_candidates(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  if (path.find('/') != std::string::npos) {
    out.push_back(path);
    return out;
  }
  const char* env = ::getenv("PATH");
  std::string dirs = env ? env : "/bin:/usr/bin";
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? path : dir + "/" + path);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// The shell that runs, as execvp does, a program the kernel cannot (a
// script without a "#!" line).
const char* const pm_shell = "/bin/sh";

// The forked child up to exec. Only async-signal-safe calls; ends with the
// errno of the failing step as exit status. shell_argv is the shell's
// argument vector with slot 1 free for the program's path.
[[noreturn]] void pm_child(const int* actions, const int* child_ends, char* const* argv,
                           char** shell_argv, const char* const* programs, long fd_limit) {
  gid_t gid = ::getegid();
  (void)::setregid(gid, gid);
  sigset_t set;
  sigemptyset(&set);
  if (::sigprocmask(SIG_SETMASK, &set, nullptr) != 0) ::_exit(errno);
  // The agent ignores SIGPIPE and SIGXFSZ; the child gets the defaults back.
  struct sigaction sa;
  ::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::sigaction(SIGXFSZ, &sa, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (actions[i] == process::da_pipe) {
      // Child ends are kept at 3 and above, so this never hits another one.
      if (::dup2(child_ends[i], i) < 0) ::_exit(errno);
    } else if (actions[i] == process::da_close) {
      ::close(i);
    }
  }
  if (::close_range(3, ~0U, 0) != 0)
    for (long fd = 3; fd < fd_limit; ++fd) ::close(static_cast<int>(fd));
  int err = ENOENT;
  for (const char* const* p = programs; *p; ++p) {
    ::execve(*p, argv, environ);
    if (errno == ENOEXEC) {
      shell_argv[1] = const_cast<char*>(*p);
      ::execve(pm_shell, shell_argv, environ);
    }
    // Like execvp: a program found but not executable says so, rather than
    // the last directory's "not found".
    if (errno != ENOENT && errno != ENOTDIR) err = errno;
  }
  ::_exit(err);
}

class mgr_impl_t : public process_mgr_t {
 public:
  explicit mgr_impl_t(agent_t& agent) : agent_(agent) {}

  ~mgr_impl_t() override { shut_launcher(take_launcher()); }

  void stop() override {
    shut_launcher(take_launcher());
    pool_t pool;
    std::vector<boost::shared_ptr<process_impl_t> > alive;
    {
      boost::mutex::scoped_lock lock(mutex_);
      pool.swap(pool_);
      for (auto& e : launched_)
        if (auto p = e.second.lock()) alive.push_back(p);
    }
    pool.clear();
    for (auto& p : alive) p->terminate(true);
  }

  void configure(config_t&) override {
    if (started) return;
    boost::mutex::scoped_lock lock(mutex_);
    if (launcher_) return;
    std::unique_ptr<launcher_t> l(new launcher_t);
    boost::system::error_code ec;
    l->signals.add(SIGCHLD, ec);
    if (ec) throw boost::system::system_error(ec, "add");
    arm(*l);
    launcher_t* raw = l.get();
    l->thread = boost::thread([this, raw] { run_launcher(*raw); });
    launcher_ = std::move(l);
  }

  boost::shared_ptr<process::process_t> create_process(
      const std::string& path, const std::vector<std::string>& args,
      const std::vector<process::desc_action_t>& desc_actions,
      const process::exit_callback_t& on_exit) override {
    if (desc_actions.size() != 3)
      throw std::logic_error(
          "desc_actions.size() == 3 && \"Actions for 3 descriptors should be provided\"");
    if (debug_enabled() && root_log_enabled(LL_DEBUG2)) {
      std::string text;
      for (const auto& a : args) text += shell_escape(a) + " ";
      KERN_LOG(LL_DEBUG2, "[Process mgr] Starting %s %s", log_field(path).c_str(), log_field(text).c_str());
    }
    auto task = std::make_shared<std::packaged_task<boost::shared_ptr<process_impl_t>()> >(
        [this, path, args, desc_actions, on_exit] {
          return make_process(path, args, desc_actions, on_exit);
        });
    std::future<boost::shared_ptr<process_impl_t> > result = task->get_future();
    {
      boost::mutex::scoped_lock lock(mutex_);
      if (!launcher_)
        throw std::runtime_error("[Process mgr] Cannot start " + path +
                                 ": the process manager is not running");
      if (launcher_->thread.get_id() == boost::this_thread::get_id())
        throw std::logic_error("create_process called on the launcher thread");
      launcher_->io.post([task] { (*task)(); });
    }
    return result.get();
  }

  void read_lines(const boost::shared_ptr<process::process_t>& process,
                  const std::set<int>& descriptors,
                  const process::line_callback_t& on_line) override {
    if (descriptors.empty()) return;
    for (int d : descriptors) process->descriptor(d);  // each must have a socket
    boost::mutex::scoped_lock lock(mutex_);
    readers_t& readers = pool_[process];
    for (int d : descriptors) {
      auto reader = boost::make_shared<descr_data_t>(process, d, on_line);
      readers[d] = reader;
      start_read(*process, reader);
    }
  }

 private:
  struct descr_data_t {
    descr_data_t(const boost::shared_ptr<process::process_t>& p, int d,
                 const process::line_callback_t& f)
        : process(p), descriptor(d), on_line(f), buffer(line_piece_max) {}
    boost::weak_ptr<process::process_t> process;
    int descriptor;
    process::line_callback_t on_line;
    boost::asio::streambuf buffer;
  };
  typedef std::map<int, boost::shared_ptr<descr_data_t> > readers_t;
  typedef std::map<boost::shared_ptr<process::process_t>, readers_t,
                   boost::owner_less<boost::shared_ptr<process::process_t> > >
      pool_t;

  struct launcher_t {
    launcher_t() : signals(io) {}
    boost::asio::io_service io;
    boost::asio::signal_set signals;
    boost::thread thread;
    // Set by the shutdown on the launcher thread: a SIGCHLD wait that had
    // already completed when the shutdown cancelled the set is not armed
    // again, or the thread would never run out of work.
    bool closing = false;
  };

  std::unique_ptr<launcher_t> take_launcher() {
    boost::mutex::scoped_lock lock(mutex_);
    return std::move(launcher_);
  }

  // Joined without the manager mutex: the launcher's handlers take it.
  void shut_launcher(std::unique_ptr<launcher_t> l) {
    if (!l) return;
    launcher_t* raw = l.get();
    // The signal set belongs to the launcher thread; queued launches still
    // run before the thread leaves.
    l->io.post([raw] {
      raw->closing = true;
      boost::system::error_code ec;
      raw->signals.cancel(ec);
      if (ec) KERN_LOG(LL_ERROR, "[Process mgr] cancel: %s", ec.message().c_str());
    });
    if (l->thread.joinable()) l->thread.join();
  }

  void arm(launcher_t& l) {
    l.signals.async_wait(
        [this, &l](const boost::system::error_code& ec, int) { on_sigchld(l, ec); });
  }

  void run_launcher(launcher_t& l) {
    set_thread_log_name("launcher");
    for (;;) {
      try {
        l.io.run();
        KERN_LOG(LL_DEBUG2, "[Process mgr] Process launcher thread exited.");
        return;
      } catch (const std::exception& e) {
        KERN_LOG(LL_ERROR, "[Process mgr] Exception in process launcher thread: %s", e.what());
      }
    }
  }

  // On the launcher thread.
  boost::shared_ptr<process_impl_t> make_process(
      const std::string& path, const std::vector<std::string>& args,
      const std::vector<process::desc_action_t>& desc_actions,
      const process::exit_callback_t& on_exit) {
    auto p = boost::make_shared<process_impl_t>(agent_.get_io_service(), on_exit);
    int actions[3];
    int child_ends[3] = {-1, -1, -1};
    struct child_ends_guard_t {
      int* fds;
      ~child_ends_guard_t() {
        for (int i = 2; i >= 0; --i)
          if (fds[i] >= 0) ::close(fds[i]);
      }
    } guard{child_ends};
    for (int i = 0; i < 3; ++i) {
      actions[i] = desc_actions[i] == process::da_close || desc_actions[i] == process::da_pipe
                       ? desc_actions[i]
                       : process::da_inherit;
      if (actions[i] != process::da_pipe) continue;
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw boost::system::system_error(
            boost::system::error_code(errno, boost::system::system_category()), "connect_pair");
      child_ends[i] = sv[1];
      // Kept above the standard numbers so that the child's dup2 onto 0..2
      // never overwrites another child end.
      if (sv[1] < 3) {
        int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
        int err = errno;
        ::close(sv[1]);
        child_ends[i] = moved;
        if (moved < 0) {
          ::close(sv[0]);
          throw boost::system::system_error(
              boost::system::error_code(err, boost::system::system_category()), "connect_pair");
        }
      }
      p->ends[i].reset(new stream_t(agent_.get_io_service()));
      boost::system::error_code ec;
      p->ends[i]->assign(boost::asio::local::stream_protocol(), sv[0], ec);
      if (ec) {
        ::close(sv[0]);
        p->ends[i].reset();
        throw boost::system::system_error(ec, "connect_pair");
      }
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The same arguments after the shell and the program's path.
    std::vector<char*> shell_argv;
    shell_argv.push_back(const_cast<char*>(pm_shell));
    shell_argv.push_back(nullptr);
    shell_argv.insert(shell_argv.end(), argv.begin() + 1, argv.end());
    std::vector<std::string> candidates = pm_program_candidates(path);
    std::vector<const char*> programs;
    for (const auto& c : candidates) programs.push_back(c.c_str());
    programs.push_back(nullptr);
    long fd_limit = ::sysconf(_SC_OPEN_MAX);
    if (fd_limit < 0) fd_limit = 1024;

    std::cout.flush();
    ::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0)
      throw std::runtime_error(std::string("failed to start process:") + ::strerror(errno));
    if (pid == 0) pm_child(actions, child_ends, argv.data(), shell_argv.data(), programs.data(), fd_limit);

    p->pid_ = pid;
    // Registered before this thread can handle SIGCHLD again, so the reap
    // always finds the process, however soon the child ends.
    boost::mutex::scoped_lock lock(mutex_);
    launched_[pid] = p;
    return p;
  }

  // On the launcher thread.
  void on_sigchld(launcher_t& l, const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (!ec) {
      for (;;) {
        // Peek first: the child stays a zombie, holding its pid, until it
        // is reaped under its process's mutex.
        siginfo_t info;
        ::memset(&info, 0, sizeof info);
        const int rc =
            platform::retry_eintr([&] { return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT); });
        if (rc != 0) {
          if (errno != ECHILD)
            KERN_LOG(LL_ERROR, "[Process mgr] Call to waitpid failed: %s", ::strerror(errno));
          break;
        }
        if (info.si_pid == 0) break;
        if (!reap(info.si_pid)) break;
      }
    }
    if (!l.closing) arm(l);
  }

  bool reap(pid_t pid) {
    boost::shared_ptr<process::process_t> removed;  // released after unlocking
    boost::mutex::scoped_lock lock(mutex_);
    auto it = launched_.find(pid);
    boost::shared_ptr<process_impl_t> p;
    if (it != launched_.end()) p = it->second.lock();
    int raw = 0;
    pid_t rc;
    status_t status;
    if (p) {
      boost::mutex::scoped_lock plock(p->mutex);
      rc = reap_pid(pid, raw);
      if (rc == pid) {
        status = process::decode_wait_status(raw);
        log_status(pid, status);
        KERN_LOG(LL_DEBUG2, "[Process mgr] SIGCHLD about process %d will be delivered now", pid);
        p->deliver_locked(status);
      }
    } else {
      rc = reap_pid(pid, raw);
      if (rc == pid) log_status(pid, process::decode_wait_status(raw));
    }
    if (rc != pid) {
      KERN_LOG(LL_ERROR, "[Process mgr] Call to waitpid failed: %s", ::strerror(errno));
      return false;
    }
    if (p) {
      auto entry = pool_.find(p);
      if (entry != pool_.end() && entry->second.empty() && status.state != process::state_running) {
        KERN_LOG(LL_DEBUG2, "[Process mgr] Process %d removed from pool", pid);
        removed = entry->first;
        pool_.erase(entry);
      }
      launched_.erase(it);
    } else if (it != launched_.end()) {
      KERN_LOG(LL_DEBUG2, "[Process mgr] SIGCHLD about process %d: owner was destroyed", pid);
      launched_.erase(it);
    } else {
      KERN_LOG(LL_DEBUG2, "[Process mgr] Process %d was not started by the manager: status dropped", pid);
    }
    lock.unlock();
    removed.reset();
    return true;
  }

  static pid_t reap_pid(pid_t pid, int& raw) {
    pid_t rc = platform::retry_eintr([&] { return ::waitpid(pid, &raw, WNOHANG); });
    return rc;
  }

  static void log_status(pid_t pid, const status_t& status) {
    KERN_LOG(LL_DEBUG2, "[Process mgr] Process %d: %s", pid, process::to_string(status).c_str());
  }

  // Under mutex_ or with the only reference to reader; process is alive.
  void start_read(process::process_t& process, const boost::shared_ptr<descr_data_t>& reader) {
    boost::intrusive_ptr<mgr_impl_t> self(this);
    boost::asio::async_read_until(
        process.descriptor(reader->descriptor), reader->buffer, '\n',
        [self, reader](const boost::system::error_code& ec, std::size_t n) {
          self->on_line_read(reader, ec, n);
        });
  }

  void on_line_read(const boost::shared_ptr<descr_data_t>& reader, boost::system::error_code ec,
                    std::size_t n) {
    boost::shared_ptr<process::process_t> p = reader->process.lock();
    if (!ec || ec == boost::asio::error::not_found) {
      // not_found: the buffer is full without "\n"; hand it out as a piece.
      if (ec) n = reader->buffer.size();
      auto data = reader->buffer.data();
      std::string line(boost::asio::buffers_begin(data),
                       boost::asio::buffers_begin(data) + (ec ? n : n - 1));
      reader->buffer.consume(n);
      ec = boost::system::error_code();
      reader->on_line(line);
    }
    if (!p) {
      KERN_LOG(LL_DEBUG2, "[Process mgr] Stopping work with descriptor %d: process was destroyed",
               reader->descriptor);
      return;
    }
    if (ec) {
      KERN_LOG(LL_DEBUG2, "[Process mgr] Stopping work with descriptor %d: %s", reader->descriptor,
               ec.message().c_str());
      boost::shared_ptr<process::process_t> removed;
      boost::mutex::scoped_lock lock(mutex_);
      auto entry = pool_.find(p);
      if (entry == pool_.end()) {
        KERN_LOG(LL_DEBUG2, "[Process mgr] No such process in pool.");
        return;
      }
      auto r = entry->second.find(reader->descriptor);
      if (r != entry->second.end() && r->second == reader) entry->second.erase(r);
      if (entry->second.empty() && p->status().state != process::state_running) {
        KERN_LOG(LL_DEBUG2, "[Process mgr] Process %d removed from pool", p->pid());
        removed = entry->first;
        pool_.erase(entry);
      }
      return;
    }
    start_read(*p, reader);
  }

  agent_t& agent_;
  pool_t pool_;
  std::map<int, boost::weak_ptr<process_impl_t> > launched_;
  std::unique_ptr<launcher_t> launcher_;
  boost::mutex mutex_;
};

}  // namespace

process_mgr_t* process_mgr_t::create(agent_t& agent) { return new mgr_impl_t(agent); }
