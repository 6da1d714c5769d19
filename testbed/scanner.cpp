// Stands in for the suite's command-line scanner.
//
// When VEXIL_SCANNER_RECORD names a directory, it first writes there "argv"
// (every argument, the program-name position included, each followed by a NUL
// byte), "ini" (a copy of the file named by "-ini=") and "pid". Then, by
// VEXIL_SCANNER_MODE:
//   exit:N (the default is exit:0)  ends with status N;
//   wait   prints "scanner ready" once it can take SIGINT or SIGTERM, waits for
//          one, writes its name to "signal", prints "scanner got " and the
//          name, and ends with status 0;
//   stay   the same, but keeps running afterwards until it is killed.
// A compiled program rather than a script: a script's interpreter is started
// with the script's path in place of the program-name position, which would
// hide what the launcher put there.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void put(const std::string& dir, const char* name, const std::string& data) {
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << data;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("VEXIL_SCANNER_RECORD");
  const char* mode_env = std::getenv("VEXIL_SCANNER_MODE");
  const std::string mode = mode_env ? mode_env : "exit:0";
  const bool waiting = mode == "wait" || mode == "stay";

  // Take the signals before anything else, so that one sent while this
  // records is not lost.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (waiting) sigprocmask(SIG_BLOCK, &signals, nullptr);

  const std::string dir = record ? record : "";
  if (!dir.empty()) {
    std::string args;
    std::string ini;
    for (int i = 0; i < argc; ++i) {
      args.append(argv[i]);
      args.push_back('\0');
      if (std::strncmp(argv[i], "-ini=", 5) == 0) ini = argv[i] + 5;
    }
    put(dir, "argv", args);
    if (!ini.empty()) put(dir, "ini", slurp(ini));
    put(dir, "pid", std::to_string(getpid()));
  }

  if (!waiting) {
    const int code = mode.compare(0, 5, "exit:") == 0 ? std::atoi(mode.c_str() + 5) : 0;
    return code;
  }

  std::printf("scanner ready\n");
  std::fflush(stdout);
  int signo = 0;
  while (sigwait(&signals, &signo) != 0) {
  }
  const char* name = signo == SIGINT ? "SIGINT" : "SIGTERM";
  if (!dir.empty()) put(dir, "signal", name);
  std::printf("scanner got %s\n", name);
  std::fflush(stdout);
  if (mode == "stay")
    for (;;) pause();
  return 0;
}
