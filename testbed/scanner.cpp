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
//   stay   the same, but keeps running afterwards until it is killed;
//   report plays a scan that finds one infection: it reads the file named by
//          "-ini=" (it must hold a [Scanner] section), connects to the
//          agent at the "-a=" address and, on one connection, identifies
//          itself as the command-line scanner (application 62), reports
//          "<first -path=>/eicar.com" infected (VirstatEx), then its
//          counters (Globalstat: objects, infected, time), and closes the
//          connection; it prints a line per step and ends with status 0, or
//          1 when a step failed.
// A compiled program rather than a script: a script's interpreter is started
// with the script's path in place of the program-name position, which would
// hide what the launcher put there.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/vx_req_stat.h"
#include "ipc/vx_req_status.h"
#include "ipc/vx_session.h"

namespace {

void put(const std::string& dir, const char* name, const std::string& data) {
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << data;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The suite's command-line scanner names itself with this application id.
const std::int32_t kScannerApp = 62;

std::string arg_value(int argc, char** argv, const char* key) {
  const std::size_t n = std::strlen(key);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], key, n) == 0) return argv[i] + n;
  return std::string();
}

bool has_scanner_section(const std::string& ini) {
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line))
    if (line == "[Scanner]") return true;
  return false;
}

int report(int argc, char** argv) {
  using namespace vexil::ipc;
  using namespace vexil::postd;
  const vexil::base::VxTimeout limit(20, vexil::base::VxTimeout::kSeconds);
  const std::string ini_path = arg_value(argc, argv, "-ini=");
  const std::string address = arg_value(argc, argv, "-a=");
  std::string path = arg_value(argc, argv, "-path=");
  if (ini_path.empty() || !has_scanner_section(slurp(ini_path))) {
    std::printf("scanner: no [Scanner] settings in \"%s\"\n", ini_path.c_str());
    return 1;
  }
  if (address.empty()) {
    std::printf("scanner: no agent address\n");
    return 1;
  }
  if (path.empty()) path = "/";
  const std::string object = path + (path.back() == '/' ? "" : "/") + "eicar.com";
  std::string cmdline;
  for (int i = 0; i < argc; ++i) cmdline += (i ? " " : "") + std::string(argv[i]);
  try {
    std::unique_ptr<VxClientSession> session(CreateClientSession());
    // One connection for the whole scan: the agent knows the run by it.
    ConnSettings settings;
    settings.min = 1;
    settings.max = 1;
    settings.Check();
    session->Open(address, settings);

    const passwd* pw = ::getpwuid(::geteuid());
    VxIAmClient iam(kScannerApp, "scanner", pw ? pw->pw_name : std::to_string(::geteuid()), cmdline);
    if (!session->Execute(&iam, vexil::base::VxDeadline(limit))) throw std::runtime_error("IAm: no answer");
    std::printf("scanner: scanning %s\n", path.c_str());

    ObjectInfoExList objects(1);
    objects[0].object = object;
    objects[0].infection = "EICAR-Test-File";
    objects[0].type = 1;
    VxVirstatExClient found(objects);
    if (!session->Execute(&found, vexil::base::VxDeadline(limit))) throw std::runtime_error("VirstatEx: no answer");
    std::printf("scanner: %s infected with EICAR-Test-File\n", object.c_str());

    // Objects scanned, infected, and the scan's time in milliseconds.
    StatInfoList stats(3);
    stats[0].key = 0;
    stats[0].value = 3;
    stats[1].key = 1;
    stats[1].value = 1;
    stats[2].key = 33;
    stats[2].value = 1500;
    VxGlobalstatClient counters(stats);
    if (!session->Execute(&counters, vexil::base::VxDeadline(limit))) throw std::runtime_error("Globalstat: no answer");
    std::printf("scanner: 3 objects, 1 infected\n");
  } catch (const std::exception& e) {
    std::printf("scanner: failed: %s\n", e.what());
    return 1;
  }
  std::printf("scanner: done\n");
  return 0;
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

  if (mode == "report") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return report(argc, argv);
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
