// Stand-in for the suite's component monitor: starts a program with its
// standard output on a pipe, reads the one-byte start report (0x20 ready,
// 0x45 failed) and says what it got, then stops the program with SIGTERM
// after a given time or when it gets SIGINT/SIGTERM itself.
//
//   testbed_component_monitor [--user UID] [--time SECONDS] -- PROGRAM [ARGS...]
//
// --user: run the program under that uid (and the same gid), without
// supplementary groups. --time 0 (the default) waits for a signal. Exits
// with the program's exit status (128 + signal when a signal ended it).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int usage() {
  fprintf(stderr, "usage: testbed_component_monitor [--user UID] [--time SECONDS] -- PROGRAM [ARGS...]\n");
  return 2;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long uid = -1;
  long seconds = 0;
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
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  std::vector<char*> args(argv + i, argv + argc);
  args.push_back(nullptr);

  // Block the signals we wait for before the child exists; the child
  // unblocks them before exec.
  sigset_t waited, old;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, &old);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    perror("pipe2");
    return 1;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("fork");
    return 1;
  }
  if (child == 0) {
    // Only async-signal-safe calls until exec.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (dup2(report[1], 1) < 0) _exit(127);
    if (uid >= 0) {
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
          setuid(static_cast<uid_t>(uid)) != 0)
        _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  close(report[1]);
  printf("[monitor] started %s (pid %d)\n", args[0], static_cast<int>(child));
  fflush(stdout);

  struct pollfd p = {report[0], POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, 60000);
  } while (ready < 0 && errno == EINTR);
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
  else
    printf("[monitor] no start report within 60 s\n");
  fflush(stdout);

  // Wait for the time, a signal, or the child's end.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  int status = 0;
  bool ended = false;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    struct timespec now, left = {1, 0};
    if (seconds > 0) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
      if (ms <= 0) {
        printf("[monitor] %ld s passed\n", seconds);
        break;
      }
      if (ms < 1000) left = {0, ms * 1000000};
    }
    int sig = sigtimedwait(&waited, nullptr, &left);
    if (sig == SIGINT || sig == SIGTERM) {
      printf("\n[monitor] got %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
  }
  if (!ended) {
    printf("[monitor] stopping the agent with SIGTERM\n");
    fflush(stdout);
    kill(child, SIGTERM);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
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
