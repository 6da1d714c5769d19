// Stand-in for the suite's component monitor: starts a program (the agent)
// with its standard output on a pipe, reads the one-byte start report (0x20
// ready, 0x45 failed) and says what it got, then stops the program with
// SIGTERM after a given time, when it gets SIGINT/SIGTERM itself, or when its
// own output closes (`scripts/run --standalone | head`).
//
//   testbed_component_monitor [--user UID] [--time SECONDS] [--serve ADDRESS]
//                             [--agent ADDRESS --app NAME]
//                             -- PROGRAM [ARGS...] [-- APP_PROGRAM [ARGS...]]
//
// --user: run the programs under that uid (and the same gid), without
// supplementary groups. --time 0 (the default) waits for a signal.
// --serve: answer the agent's ReloadComp requests on that local address
// ("local:PATH", opened to every user), printing the process ids of each.
// --agent, --app and a second "--": once the agent reported ready, start
// APP_PROGRAM beside it and tell the agent at ADDRESS with StartApp under
// the application NAME; StopApp follows when it ends or is stopped.
// Exits with the agent's exit status (128 + signal when a signal ended it).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/vx_pool_server.h"
#include "ipc/vx_req_life.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_session.h"

namespace {

using vexil::base::VxDeadline;
using vexil::base::VxTimeout;

int usage() {
  fprintf(stderr,
          "usage: testbed_component_monitor [--user UID] [--time SECONDS] [--serve ADDRESS]\n"
          "                                 [--agent ADDRESS --app NAME]\n"
          "                                 -- PROGRAM [ARGS...] [-- APP_PROGRAM [ARGS...]]\n");
  return 2;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Forks and runs args with standard output on out_fd (unless -1), under
// uid when it is not -1, with the signal mask old. Only async-signal-safe
// calls in the child.
pid_t spawn(const std::vector<char*>& args, int out_fd, long uid, const sigset_t& old) {
  pid_t child = fork();
  if (child != 0) return child;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  if (out_fd >= 0 && dup2(out_fd, 1) < 0) _exit(127);
  if (uid >= 0) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)
      _exit(126);
  }
  execv(args[0], args.data());
  _exit(127);
}

// Whether the output has gone: a pipe whose reader closed it, a terminal
// hung up, or a line that could not be written. The run then stops as on
// SIGTERM, its further lines going to /dev/null: a monitor ended by SIGPIPE
// would leave the agent running without anyone to stop it.
bool output_gone() {
  static bool gone = false;
  if (gone) return true;
  struct pollfd out = {STDOUT_FILENO, 0, 0};
  if (!ferror(stdout) && !(poll(&out, 1, 0) > 0 && (out.revents & (POLLERR | POLLHUP)))) return false;
  gone = true;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  clearerr(stdout);
  return true;
}

// Serves ReloadComp on one address until stopped.
class reload_server_t {
 public:
  explicit reload_server_t(const std::string& address)
      : handler_([](const std::list<int>& pids) {
          std::string text;
          for (int pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
          printf("[monitor] reload components: %zu pids: %s\n", pids.size(), text.c_str());
          fflush(stdout);
          return true;
        }),
        reload_(&handler_),
        session_(new vexil::ipc::VxPersistentServerPoolManager(&vexil::ipc::VxIpcFactory::Instance())) {
    session_.Register(&reload_);
    session_.Open(address, vexil::ipc::ConnSettings());
    // The agent may run under another account.
    if (address.compare(0, 6, "local:") == 0) chmod(address.substr(6).c_str(), 0666);
    thread_ = std::thread([this] { serve(); });
  }
  ~reload_server_t() {
    stop_ = true;
    thread_.join();
    session_.Close();
  }

 private:
  void serve() {
    while (!stop_) {
      try {
        session_.Execute(nullptr, VxDeadline(VxTimeout(1, VxTimeout::kSeconds)));
      } catch (const std::exception&) {
        // A deadline with nothing to serve, or a peer that went away.
      }
    }
  }

  vexil::postd::VxReloadCompServer::handler_t handler_;
  vexil::postd::VxReloadCompServer reload_;
  vexil::ipc::VxServerSession session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Tells the agent that an application started or stopped. One-way requests
// are followed by a status request on the same connection, so they are read
// before the connection goes.
class agent_link_t {
 public:
  explicit agent_link_t(const std::string& address) : session_(vexil::ipc::CreateClientSession()) {
    vexil::ipc::ConnSettings settings;
    settings.idle = 30;
    session_->Open(address, settings);
  }
  void started(const std::string& app, pid_t pid, const std::string& user, const std::string& argv) {
    vexil::postd::VxStartAppClient req(app, pid, user, argv);
    send(req, 20);
  }
  // Sent while the run ends: an agent that is stopping itself too does not
  // hold the monitor's own stop for long.
  void stopped(const std::string& app, pid_t pid) {
    vexil::postd::VxStopAppClient req(app, pid);
    send(req, 3);
  }

 private:
  void send(vexil::ipc::VxClientProtocol& req, int seconds) {
    const VxDeadline deadline(VxTimeout(seconds, VxTimeout::kSeconds));
    session_->Execute(&req, deadline);
    vexil::postd::VxAgentStatusClient settle;
    session_->Execute(&settle, deadline);
  }
  std::unique_ptr<vexil::ipc::VxClientSession> session_;
};

std::string user_name(long uid) {
  const uid_t id = uid >= 0 ? static_cast<uid_t>(uid) : geteuid();
  const passwd* pw = getpwuid(id);
  return pw ? pw->pw_name : std::to_string(id);
}

}  // namespace

int main(int argc, char** argv) {
  long uid = -1;
  long seconds = 0;
  std::string serve, agent_address, app_name;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--user" && i + 1 < argc) {
      uid = strtol(argv[++i], nullptr, 10);
    } else if (a == "--time" && i + 1 < argc) {
      seconds = strtol(argv[++i], nullptr, 10);
    } else if (a == "--serve" && i + 1 < argc) {
      serve = argv[++i];
    } else if (a == "--agent" && i + 1 < argc) {
      agent_address = argv[++i];
    } else if (a == "--app" && i + 1 < argc) {
      app_name = argv[++i];
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  std::vector<char*> args, app_args;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) args.push_back(argv[i]);
  if (i < argc) app_args.assign(argv + i + 1, argv + argc);
  if (args.empty() || (!app_args.empty() && (agent_address.empty() || app_name.empty()))) return usage();
  args.push_back(nullptr);
  std::string app_argv;
  for (char* a : app_args) app_argv += (app_argv.empty() ? "" : " ") + std::string(a);
  if (!app_args.empty()) app_args.push_back(nullptr);

  // Block the signals we wait for before any child or thread exists; the
  // children unblock them before exec.
  sigset_t waited, old;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, &old);
  // A closed output is seen as one (output_gone); the children get SIGPIPE
  // back.
  signal(SIGPIPE, SIG_IGN);

  // The agent connects to the reload service while it starts.
  std::unique_ptr<reload_server_t> reload_server;
  if (!serve.empty()) {
    try {
      reload_server.reset(new reload_server_t(serve));
    } catch (const std::exception& e) {
      fprintf(stderr, "[monitor] cannot serve reloads on %s: %s\n", serve.c_str(), e.what());
      return 1;
    }
    printf("[monitor] serving ReloadComp on %s\n", serve.c_str());
    fflush(stdout);
  }

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    perror("pipe2");
    return 1;
  }
  pid_t child = spawn(args, report[1], uid, old);
  if (child < 0) {
    perror("fork");
    return 1;
  }
  close(report[1]);
  printf("[monitor] started %s (pid %d)\n", args[0], static_cast<int>(child));
  fflush(stdout);

  // An agent may stay pending for long (in KS mode until the server's data
  // is complete): the wait for its report ends at the time limit too, at
  // SIGINT or SIGTERM, and when the output closes (SIGPIPE stands for that).
  const long report_wait = seconds > 0 && seconds < 60 ? seconds : 60;
  struct timespec report_deadline;
  clock_gettime(CLOCK_MONOTONIC, &report_deadline);
  report_deadline.tv_sec += report_wait;
  struct pollfd p = {report[0], POLLIN, 0};
  int ready = 0;
  int stop_signal = 0;
  for (;;) {
    ready = poll(&p, 1, 200);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    const struct timespec none = {0, 0};
    const int sig = sigtimedwait(&waited, nullptr, &none);
    if (sig == SIGINT || sig == SIGTERM) {
      stop_signal = sig;
      break;
    }
    if (output_gone()) {
      stop_signal = SIGPIPE;
      break;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > report_deadline.tv_sec ||
        (now.tv_sec == report_deadline.tv_sec && now.tv_nsec >= report_deadline.tv_nsec))
      break;
  }
  unsigned char byte = 0;
  ssize_t n = ready > 0 ? read(report[0], &byte, 1) : -1;
  if (n == 1 && byte == 0x20)
    printf("[monitor] start report: agent is ready (0x20)\n");
  else if (n == 1 && byte == 0x45)
    printf("[monitor] start report: agent failed to start (0x45)\n");
  else if (n == 1)
    printf("[monitor] unexpected start report byte 0x%02x\n", byte);
  else if (n == 0)
    printf("[monitor] the agent closed its output without a start report\n");
  else if (!stop_signal)
    printf("[monitor] no start report within %ld s\n", report_wait);
  else
    printf("[monitor] no start report yet\n");
  fflush(stdout);

  // The application beside the agent, once the agent is up.
  std::unique_ptr<agent_link_t> link;
  pid_t app = -1;
  int app_status = 0;
  if (n == 1 && byte == 0x20 && !app_args.empty() && !output_gone()) {
    try {
      link.reset(new agent_link_t(agent_address));
    } catch (const std::exception& e) {
      printf("[monitor] cannot reach the agent at %s: %s\n", agent_address.c_str(), e.what());
    }
    if (link) {
      app = spawn(app_args, -1, uid, old);
      if (app < 0) {
        perror("fork");
      } else {
        printf("[monitor] started %s as \"%s\" (pid %d)\n", app_args[0], app_name.c_str(), static_cast<int>(app));
        fflush(stdout);
        try {
          link->started(app_name, app, user_name(uid), app_argv);
          printf("[monitor] StartApp sent for pid %d\n", static_cast<int>(app));
        } catch (const std::exception& e) {
          printf("[monitor] StartApp failed: %s\n", e.what());
        }
        fflush(stdout);
      }
    }
  }
  int status = 0;
  bool ended = false;
  auto app_ended = [&] {
    printf("[monitor] \"%s\" (pid %d) exited with status %d\n", app_name.c_str(), static_cast<int>(app),
           exit_code(app_status));
    // An agent that has ended is told nothing more.
    if (!ended && waitpid(child, &status, WNOHANG) == child) ended = true;
    if (ended) {
      printf("[monitor] no StopApp: the agent has ended\n");
    } else {
      try {
        link->stopped(app_name, app);
        printf("[monitor] StopApp sent for pid %d\n", static_cast<int>(app));
      } catch (const std::exception& e) {
        printf("[monitor] StopApp failed: %s\n", e.what());
      }
    }
    fflush(stdout);
    app = -1;
  };

  // Wait for the time, a signal, or the agent's end.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  // A time limit that ran out or a signal that came while the report was
  // awaited ends the run at once.
  if (stop_signal && stop_signal != SIGPIPE)
    printf("\n[monitor] got %s\n", stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
  const bool over = stop_signal || (n < 0 && seconds > 0 && seconds < 60);
  if (over && !stop_signal) printf("[monitor] %ld s passed\n", seconds);
  for (; !over;) {
    if (app > 0 && waitpid(app, &app_status, WNOHANG) == app) app_ended();
    if (ended || waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    if (output_gone()) break;
    struct timespec now, left = {0, 200000000};
    if (seconds > 0) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
      if (ms <= 0) {
        printf("[monitor] %ld s passed\n", seconds);
        break;
      }
      if (ms < 200) left = {0, ms * 1000000};
    }
    int sig = sigtimedwait(&waited, nullptr, &left);
    if (sig == SIGINT || sig == SIGTERM) {
      printf("\n[monitor] got %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
  }
  // The application goes before the agent, as the agent would see it.
  if (app > 0 && waitpid(app, &app_status, WNOHANG) == app) app_ended();
  if (app > 0) {
    printf("[monitor] stopping \"%s\" with SIGTERM\n", app_name.c_str());
    fflush(stdout);
    kill(app, SIGTERM);
    while (waitpid(app, &app_status, 0) < 0 && errno == EINTR) {
    }
    app_ended();
  }
  link.reset();
  if (!ended) {
    printf("[monitor] stopping the agent with SIGTERM\n");
    fflush(stdout);
    kill(child, SIGTERM);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reload_server.reset();
  // The report is one byte: anything more on the pipe is a fault of the
  // program, and is said so. A descendant that kept the pipe open is not
  // waited for.
  std::size_t extra = 0;
  if (n == 1) {
    for (;;) {
      struct pollfd rest = {report[0], POLLIN, 0};
      if (poll(&rest, 1, 0) <= 0) break;
      char buf[256];
      ssize_t got = read(report[0], buf, sizeof buf);
      if (got <= 0) break;
      extra += static_cast<std::size_t>(got);
    }
  }
  if (extra > 0) printf("[monitor] %zu more bytes after the start report\n", extra);
  printf("[monitor] the agent exited with status %d\n", exit_code(status));
  close(report[0]);
  return exit_code(status);
}
