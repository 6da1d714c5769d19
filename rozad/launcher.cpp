#include "rozad/launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "agent/core/config.h"
#include "agent/core/config_getters.h"
#include "agent/core/utils.h"
#include "kern/fdio.h"
#include "platform/fd.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "rozad/scan_settings.h"

namespace {

static_assert(sizeof(pid_t) <= sizeof(sig_atomic_t), "a pid must fit a signal-safe word");

// Shared with the signal handlers. child_pid is 0 until fork has returned in
// the parent; child_done ends the wait.
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t child_done = 0;

extern "C" void sigproxy(int signo) {
  const int saved = errno;
  if (child_pid != 0) {
    ::kill(static_cast<pid_t>(child_pid), signo);
    child_done = 1;
  }
  errno = saved;
}

extern "C" void sigchld(int) { child_done = 1; }

std::string error_text(int err) { return ::strerror(err); }

bool install(int signo, void (*handler)(int)) {
  struct sigaction sa;
  ::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the wait must see every signal
  return ::sigaction(signo, &sa, nullptr) == 0;
}

// Standard input to its end, but never more than one byte past the limit that
// the settings reader refuses.
std::string read_settings_input() {
  std::string text;
  char buf[65536];
  while (text.size() <= max_settings_size) {
    const size_t want = std::min(sizeof buf, max_settings_size + 1 - text.size());
    const ssize_t n = platform::retry_eintr([&] { return ::read(STDIN_FILENO, buf, want); });
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Async-signal-safe pieces for the child between fork and exec.
void write_all_raw(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = platform::retry_eintr([&] { return ::write(STDOUT_FILENO, text, length); });
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void write_failure(const char* prefix, int err) {
  // strerrordesc_np only looks the text up in a constant table: no locale,
  // no allocation, unlike strerror.
  const char* reason = ::strerrordesc_np(err);
  if (reason == nullptr) reason = "Unknown error";
  char line[512];
  size_t used = 0;
  for (const char* part : {prefix, reason, "\n"})
    for (; *part != '\0' && used < sizeof line - 1; ++part) line[used++] = *part;
  if (line[used - 1] != '\n') line[used++] = '\n';
  write_all_raw(line, used);
}

// Tells the launcher through the close-on-exec pipe that this child could
// not become the scanner; a successful exec closes the pipe instead.
void report_start_failure(int report_fd, int err) {
  const ssize_t n = ::write(report_fd, &err, sizeof err);
  // A lost word only makes the launcher wait for this child's end as for
  // a scanner's.
  (void)n;
}

[[noreturn]] void become_scanner(const char* scanner, char* const* argv,
                                 const sigset_t& saved_mask, const struct sigaction& saved_xfsz,
                                 int report_fd) {
  // The scanner starts with the dispositions and the mask that the launcher
  // itself was given.
  struct sigaction dfl;
  ::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  ::sigaction(SIGXFSZ, &saved_xfsz, nullptr);
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  if (::setuid(::geteuid()) != 0) {
    const int err = errno;
    write_failure("Setuid failed: ", err);
    report_start_failure(report_fd, err);
    ::_exit(1);
  }
  ::execv(scanner, argv);
  const int err = errno;
  write_failure("Execve failed: ", err);
  report_start_failure(report_fd, err);
  ::_exit(2);
}

// Waits until the child has either become the scanner (the pipe closes on
// its exec) or reported that it could not; true when the scanner runs.
// A child that could not start is collected, so that its line is complete
// and nothing is left behind when the launcher ends.
bool scanner_started(pid_t pid, platform::unique_fd_t report) {
  int err = 0;
  if (platform::read_full(report.get(), &err, sizeof err) == 0) return true;
  int status = 0;
  platform::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  return false;
}

// Attempts at putting the settings at their name while another account
// keeps moving a directory to it and away.
const int settings_rounds = 100;

// The settings go to a private temporary file beside the fixed name, which
// is then put at that name without ever following what stands there: a
// link, a FIFO or another account's file is replaced, and a directory (which
// no rename of a file can replace) is exchanged with the temporary and so
// set aside under the temporary's random name, removed when empty. The name
// lies in a folder every account may write into: until root's file stands
// there anyone may put anything there, and from then on (the folder being
// sticky) nobody else can rename or remove it before the scanner reads it.
void write_settings(const std::string& path, const std::string& text) {
  kern_n::file_replacement_t file(path, 0600);
  if (!file.create() || !file.write(text.data(), text.size()) || !file.finish())
    throw_replace_failure(path, file.failed_step(), errno);
  for (int round = 1;; ++round) {
    if (file.commit()) return;
    int err = errno;
    if (file.failed_step() == kern_n::file_step_t::rename && err == EISDIR) {
      const std::string aside = file.temp_path();
      if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        // What stands at the temporary's name now is whatever was at the
        // fixed one: an empty directory goes, anything else but a
        // directory goes with the temporary, a full directory stays.
        ::rmdir(aside.c_str());
        file.discard();
        kern_n::sync_parent_dir(path);
        return;
      }
      err = errno;
      // The directory was moved away again in between: try anew.
      if (err == ENOENT && round < settings_rounds) continue;
    }
    throw_replace_failure(path, kern_n::file_step_t::rename, err);
  }
}

}  // namespace

rozad_paths_t default_rozad_paths() {
  return rozad_paths_t{paths::common_ini, paths::rozad_config, paths::scanner};
}

int rozad_main(int argc, char** argv, const rozad_paths_t& paths) {
  child_pid = 0;
  child_done = 0;
  try {
    if (argc != 2) throw std::runtime_error("Wrong number of parameters");
    const std::string address = argv[1];
    if (address == "-v" || address == "--version" || address == "-V") {
      std::cout << "vexil-rozad for " << platform::system_name() << ", version "
                << product_version() << std::endl;
      return 0;
    }
    // No address the agent gives looks like this: a person asking is told
    // how the program is used, instead of the program waiting on its input.
    if (address == "-h" || address == "--help") {
      std::cout << "Usage: vexil-rozad ADDRESS\n"
                   "Runs one scan ordered by the management server: reads the scan settings (JSON)\n"
                   "on standard input and runs the command-line scanner, which reports to the\n"
                   "agent at ADDRESS. The agent starts it; -v, --version or -V print the version."
                << std::endl;
      return 0;
    }

    // Under a file-size limit the settings written past it fail the launch
    // with EFBIG, said like any failed write, instead of ending it unheard.
    struct sigaction ignore_xfsz, saved_xfsz;
    ::memset(&ignore_xfsz, 0, sizeof ignore_xfsz);
    ignore_xfsz.sa_handler = SIG_IGN;
    sigemptyset(&ignore_xfsz.sa_mask);
    if (::sigaction(SIGXFSZ, &ignore_xfsz, &saved_xfsz) != 0)
      throw std::runtime_error("failed to set signal handlers: " + error_text(errno));

    config_t common;
    common.parse_file(paths.common_ini);
    std::string virus_base, temp_path, engine_path, quarantine_path;
    get_with_default(common, "Scanner/VirusBase", virus_base, paths::vdb_glob);
    get_with_default(common, "Scanner/TempPath", temp_path, "/tmp");
    get_with_default(common, "Scanner/EnginePath", engine_path, paths::engine_file);
    get_with_default(common, "Scanner/MoveFilesTo", quarantine_path, paths::infected_dir);

    const std::string input = read_settings_input();

    // From here until the wait the three signals stay blocked: an abort that
    // comes before the fork waits to be passed on to the scanner, and a
    // scanner that ends before the wait cannot be missed by it.
    sigset_t guarded, saved_mask;
    sigemptyset(&guarded);
    sigaddset(&guarded, SIGINT);
    sigaddset(&guarded, SIGTERM);
    sigaddset(&guarded, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &guarded, &saved_mask) != 0)
      throw std::runtime_error("failed to set signal handlers: " + error_text(errno));
    if (!install(SIGINT, sigproxy) || !install(SIGTERM, sigproxy))
      throw std::runtime_error("failed to set signal handlers: " + error_text(errno));
    if (!install(SIGCHLD, sigchld))
      throw std::runtime_error("failed to set sigchld handler: " + error_text(errno));

    const scan_settings_t settings = read_scan_settings(input);
    write_settings(paths.config_file,
                   make_scanner_ini(settings, engine_path, virus_base, temp_path, quarantine_path));

    if (address.empty()) throw std::runtime_error("no socket available");

    // The configuration path stands in the program-name position.
    std::vector<std::string> args{paths.config_file, "-ini=" + paths.config_file,
                                  "-a=" + address};
    for (const std::string& path : settings.scan_paths) args.push_back("-path=" + path);
    std::vector<char*> child_argv;
    for (std::string& a : args) child_argv.push_back(&a[0]);
    child_argv.push_back(nullptr);

    // The child reports a failed start here: a scanner that cannot be
    // started fails the launch like any step before it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + error_text(errno));
    platform::unique_fd_t report_in(report[0]), report_out(report[1]);

    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed: " + error_text(errno));
    if (pid == 0) become_scanner(paths.scanner.c_str(), child_argv.data(), saved_mask, saved_xfsz, report[1]);
    report_out.reset();
    // The child has printed why; the exit status tells the agent.
    if (!scanner_started(pid, std::move(report_in))) return 255;
    child_pid = pid;

    // Pending signals are handled as soon as sigsuspend unblocks them; the
    // scanner is never collected, the process ends right after.
    sigset_t wait_mask = saved_mask;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGCHLD);
    while (!child_done) ::sigsuspend(&wait_mask);
    return 0;
  } catch (const std::exception& e) {
    std::cout << "Enterprise scan failed: " << e.what() << std::endl;
    return 255;
  }
}
