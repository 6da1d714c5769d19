// The scan launcher as the agent sees it: its output lines, exit status, the
// configuration file, the scanner double's argument vector, and signals from
// the agent passed on to the scanner. The launcher runs through a driver that
// replaces its fixed paths; this process adopts the scanners that the
// launcher leaves behind, so every one of them is collected and checked.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "tests/support/support.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "rozad_test_util.h"

extern char** environ;

namespace rozad_launcher_test {

using rozad_test::settings_json;
using steady = std::chrono::steady_clock;

const std::string driver = VEXIL_BINARY_DIR "/tests/rozad_driver";
const std::string scanner_double = VEXIL_BINARY_DIR "/testbed/testbed_scanner";
const int bound_ms = 30000;  // generous: only a hang reaches it

// Collects pid (or any child, pid -1) when it ends within timeout_ms. SIGCHLD
// is blocked in this process, so its arrival is waited for, not slept on.
bool reap(pid_t pid, int timeout_ms, int& status, pid_t* who = nullptr) {
  const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r > 0) {
      if (who) *who = r;
      return true;
    }
    if (r < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady::now());
    if (left.count() <= 0) return false;
    // Re-check at least every 100 ms in case the signal went elsewhere.
    const long long slice = std::min<long long>(left.count(), 100000000LL);
    struct timespec ts = {static_cast<time_t>(slice / 1000000000LL),
                          static_cast<long>(slice % 1000000000LL)};
    sigtimedwait(&chld, nullptr, &ts);
  }
}

// The exit code, or 128 + the signal number.
int code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool no_children_left() {
  int status;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type from = 0, at;
  while ((at = text.find('\0', from)) != std::string::npos) {
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return out;
}

struct launch_t {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string output;

  void close_input() {
    if (in >= 0) close(in);
    in = -1;
  }

  // Reads standard output until text has come; false after timeout_ms.
  bool read_until(const std::string& text, int timeout_ms) {
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (output.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
      struct pollfd p = {out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Everything up to the end of the output, once every writer is gone.
  std::string rest() {
    read_until(std::string(1, '\0'), bound_ms);
    close(out);
    out = -1;
    return output;
  }
};

class RozadProgram : public vx_test::temp_dir_test_t {
 protected:
  RozadProgram() : temp_dir_test_t("rozad_run") {}

  void SetUp() override {
    temp_dir_test_t::SetUp();
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &chld, nullptr));
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    signal(SIGPIPE, SIG_IGN);  // a launcher may stop reading its input early
    common_ini = path("common.ini");
    config = path(".rozad_config");
    record = path("rec");
    ASSERT_EQ(0, mkdir(record.c_str(), 0700));
    put("common.ini", "[Scanner]\nVirusBase = /custom/*.vdb\n");
  }

  // After a failed check, nothing started here is left running: launchers
  // first, then the scanners that their end made this process's children.
  void TearDown() override {
    int status;
    for (pid_t pid : launched)
      if (waitpid(pid, &status, WNOHANG) == 0 && kill(pid, SIGKILL) == 0) waitpid(pid, &status, 0);
    for (const std::string& rec : records) {
      const std::string text = get(rec + "/pid");
      const pid_t pid = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0 && kill(pid, SIGKILL) == 0)
        waitpid(pid, &status, 0);
    }
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    temp_dir_test_t::TearDown();
  }

  launch_t start(const std::vector<std::string>& args, const std::string& mode = "exit:0",
                 const std::string& scanner = scanner_double) {
    std::vector<std::string> all{driver, common_ini, config, scanner};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "VEXIL_SCANNER_", 14) != 0) env.push_back(*e);
    env.push_back("VEXIL_SCANNER_RECORD=" + record);
    env.push_back("VEXIL_SCANNER_MODE=" + mode);
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int in[2], out[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    sigset_t none;
    sigemptyset(&none);
    launch_t l;
    l.pid = fork();
    launched.push_back(l.pid);
    records.push_back(record);
    if (l.pid == 0) {
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
      signal(SIGPIPE, SIG_DFL);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const struct rlimit fsize = {file_size_limit, file_size_limit};
      if (file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    l.in = in[1];
    l.out = out[0];
    return l;
  }

  // Starts the launcher, writes the input, and waits for its exit code.
  int run(const std::vector<std::string>& args, const std::string& input, std::string& output,
          const std::string& mode = "exit:0", const std::string& scanner = scanner_double) {
    launch_t l = start(args, mode, scanner);
    if (!input.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(input.size()), write(l.in, input.data(), input.size()));
    }
    l.close_input();
    int status = 0;
    EXPECT_TRUE(reap(l.pid, bound_ms, status)) << "the launcher did not end";
    output = l.rest();
    return code_of(status);
  }

  std::string recorded(const char* name) const { return get(record + "/" + name); }

  // The names in the test's folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    EXPECT_NE(nullptr, d);
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) out.insert(e->d_name);
    closedir(d);
    return out;
  }

  std::string common_ini, config, record;
  rlim_t file_size_limit = RLIM_INFINITY;  // of the launcher's files
  std::vector<pid_t> launched;
  std::vector<std::string> records;
};

TEST_F(RozadProgram, WrongNumberOfParameters) {
  const std::vector<std::vector<std::string>> cases = {{}, {"/sock", "x"}, {"-v", "x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    std::string out;
    EXPECT_EQ(255, run(args, settings_json(), out));
    EXPECT_EQ("Enterprise scan failed: Wrong number of parameters\n", out);
    EXPECT_NE(0, access(config.c_str(), F_OK));
  }
}

// The version and the usage are printed without the common ini file and
// without reading standard input, which stays open here: a read would hang.
TEST_F(RozadProgram, VersionAndHelpNeverReadInput) {
  ASSERT_EQ(0, unlink(common_ini.c_str()));
  for (const char* flag : {"-v", "--version", "-V", "-h", "--help"}) {
    SCOPED_TRACE(flag);
    launch_t l = start({flag});
    int status = 0;
    ASSERT_TRUE(reap(l.pid, bound_ms, status));
    l.close_input();
    EXPECT_EQ(0, code_of(status));
    const std::string out = l.rest();
    if (flag[1] == 'h' || flag[2] == 'h')
      EXPECT_EQ(0u, out.find("Usage: vexil-rozad ADDRESS\n")) << out;
    else
      EXPECT_EQ("vexil-rozad for " + platform::system_name() + ", version 6.0.2.2.1209112330\n", out);
    EXPECT_NE(0, access(config.c_str(), F_OK));
  }
}

TEST_F(RozadProgram, MissingCommonIni) {
  ASSERT_EQ(0, unlink(common_ini.c_str()));
  std::string out;
  EXPECT_EQ(255, run({"/sock"}, settings_json(), out));
  EXPECT_EQ("Enterprise scan failed: Failed to read file " + common_ini + ": No such file or directory\n", out);
}

// Two values of EnginePath give the default without a word; the scanner gets
// exactly the configuration path, the ini option, the address and one option
// per path, and the launcher ends as soon as the scanner does, with 0 whatever
// the scanner's own status.
TEST_F(RozadProgram, StartsScannerWithItsArguments) {
  put("common.ini",
      "[Scanner]\nVirusBase = /custom/*.vdb\nEnginePath = /a.dll\nEnginePath = /b.dll\n");
  std::string out;
  EXPECT_EQ(0, run({"/run/agent.sock"},
                   settings_json({{"u_rozad_paths", R"(["/home", "/var"])"}}), out, "exit:3"));
  EXPECT_EQ("", out);
  int status = 0;
  ASSERT_TRUE(reap(-1, bound_ms, status));
  EXPECT_EQ(3, code_of(status));

  EXPECT_EQ((std::vector<std::string>{config, "-ini=" + config, "-a=/run/agent.sock",
                                      "-path=/home", "-path=/var"}),
            split_nul(recorded("argv")));
  const std::string text = get(config);
  EXPECT_EQ(text, recorded("ini"));
  EXPECT_NE(std::string::npos,
            text.find("\nEnginePath = " + std::string(paths::engine_file) + "\n"));
  EXPECT_NE(std::string::npos, text.find("\nVirusBase = /custom/*.vdb\nTempPath = /tmp\n"));
  EXPECT_NE(std::string::npos,
            text.find("\nMoveFilesTo = " + std::string(paths::infected_dir) + "\n"));
  struct stat st;
  ASSERT_EQ(0, lstat(config.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(RozadProgram, EmptyAddressWritesConfigButStartsNothing) {
  std::string out;
  EXPECT_EQ(255, run({""}, settings_json(), out));
  EXPECT_EQ("Enterprise scan failed: no socket available\n", out);
  EXPECT_EQ(0u, get(config).find("[Scanner]\n"));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ("", recorded("argv"));
}

// Bad settings leave an earlier configuration file as it was; input beyond
// the bound is refused without waiting for its end.
TEST_F(RozadProgram, BadSettingsWriteNothing) {
  put(".rozad_config", "old");
  std::string out;
  EXPECT_EQ(255, run({"/sock"}, settings_json({{"u_use_heuristic", "true"}}), out));
  EXPECT_EQ(
      "Enterprise scan failed: Failed to parse scanner parameters: Invalid boolean value for "
      "u_use_heuristic\n",
      out);

  launch_t l = start({"/sock"});
  std::thread writer([&l] {
    const std::string chunk(65536, ' ');
    for (int i = 0; i < 32; ++i)
      if (write(l.in, chunk.data(), chunk.size()) < 0) break;
  });
  int status = 0;
  const bool ended = reap(l.pid, bound_ms, status);
  l.close_input();  // also ends a writer still blocked
  writer.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(255, code_of(status));
  EXPECT_EQ("Enterprise scan failed: Failed to parse scanner parameters: settings too large\n",
            l.rest());
  EXPECT_EQ("old", get(config));
  EXPECT_TRUE(no_children_left());
}

// A scanner that cannot be started fails the launch: the child's line says
// why, the launcher ends with 255 and leaves no child behind.
TEST_F(RozadProgram, ScannerThatCannotStartFailsTheLaunch) {
  put("not-executable", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(0, chmod(path("not-executable").c_str(), 0644));
  // One argument beyond the kernel's limit for a single argument (32 pages).
  const std::string long_path = "/" + std::string(32 * 4096, 'p');
  const struct {
    const char* what;
    std::string scanner;
    std::string paths;
    int err;
  } cases[] = {
      {"missing", path("no-scanner"), R"(["/home"])", ENOENT},
      {"not executable", path("not-executable"), R"(["/home"])", EACCES},
      {"argument list too long", scanner_double, "[\"/home\", \"" + long_path + "\"]", E2BIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(255, run({"/sock"}, settings_json({{"u_rozad_paths", c.paths}}), out, "exit:0", c.scanner));
    EXPECT_EQ("Execve failed: " + std::string(strerror(c.err)) + "\n", out);
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ("", recorded("argv"));
    EXPECT_EQ(0u, get(config).find("[Scanner]\n"));
  }
}

// Once the scanner runs, its own status is not the launcher's, even one that
// a child that could not start would have.
TEST_F(RozadProgram, ScannersOwnFailureEndsTheLaunchWithZero) {
  for (int code : {1, 2, 255}) {
    SCOPED_TRACE(code);
    std::string out;
    EXPECT_EQ(0, run({"/sock"}, settings_json(), out, "exit:" + std::to_string(code)));
    EXPECT_EQ("", out);
    int status = 0;
    ASSERT_TRUE(reap(-1, bound_ms, status));
    EXPECT_EQ(code, code_of(status));
    EXPECT_EQ("-ini=" + config, split_nul(recorded("argv")).at(1));
  }
}

// The launcher passes SIGTERM on and ends at once; the scanner is still
// running when it has gone.
TEST_F(RozadProgram, TermIsPassedOnWithoutWaiting) {
  launch_t l = start({"/sock"}, "stay");
  const std::string input = settings_json();
  ASSERT_EQ(static_cast<ssize_t>(input.size()), write(l.in, input.data(), input.size()));
  l.close_input();
  ASSERT_TRUE(l.read_until("scanner ready\n", bound_ms)) << l.output;
  const pid_t scanner = static_cast<pid_t>(std::stol(recorded("pid")));

  ASSERT_EQ(0, kill(l.pid, SIGTERM));
  int status = 0;
  ASSERT_TRUE(reap(l.pid, bound_ms, status));
  EXPECT_EQ(0, code_of(status));
  ASSERT_TRUE(l.read_until("scanner got SIGTERM\n", bound_ms)) << l.output;
  EXPECT_EQ("SIGTERM", recorded("signal"));
  EXPECT_EQ(0, waitpid(scanner, &status, WNOHANG)) << "the scanner should still run";

  ASSERT_EQ(0, kill(scanner, SIGKILL));
  ASSERT_TRUE(reap(scanner, bound_ms, status));
  EXPECT_EQ("scanner ready\nscanner got SIGTERM\n", l.rest());
}

// SIGINT at random points of the start-up: before the handlers the launcher
// dies by it and never started a scanner; after them the signal reaches the
// scanner, which either records it or, before it could take signals, dies by
// it. No scanner is left running either way. Fifty rounds in five batches,
// one seed each, so that a batch stays short on a loaded machine.
class RozadInterrupt : public RozadProgram, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RozadInterrupt, AtRandomPoints) {
  const std::string input = settings_json();
  auto launch = [&](const std::string& rec) {
    record = rec;
    mkdir(record.c_str(), 0700);
    launch_t l = start({"/sock"}, "wait");
    EXPECT_EQ(static_cast<ssize_t>(input.size()), write(l.in, input.data(), input.size()));
    l.close_input();
    return l;
  };

  // One full start measures how long start-up takes on this machine.
  const steady::time_point t0 = steady::now();
  launch_t first = launch(path("rec-first"));
  ASSERT_TRUE(first.read_until("scanner ready\n", bound_ms));
  const long startup_us =
      std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t0).count();
  kill(first.pid, SIGINT);
  int status = 0;
  ASSERT_TRUE(reap(first.pid, bound_ms, status));
  ASSERT_TRUE(reap(-1, bound_ms, status));
  first.rest();

  const unsigned seed = GetParam();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay_us(0, startup_us * 3 / 2);
  int before_handlers = 0, scanner_recorded = 0, scanner_killed = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    launch_t l = launch(path("rec-" + std::to_string(round)));
    usleep(static_cast<useconds_t>(delay_us(random)));  // the random point is the test
    ASSERT_EQ(0, kill(l.pid, SIGINT));
    ASSERT_TRUE(reap(l.pid, bound_ms, status)) << "the launcher did not end";
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(SIGINT, WTERMSIG(status));
      EXPECT_TRUE(no_children_left()) << "a scanner was started before the handlers";
      ++before_handlers;
    } else {
      EXPECT_EQ(0, code_of(status));
      ASSERT_TRUE(reap(-1, bound_ms, status)) << "the scanner was left running";
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(SIGINT, WTERMSIG(status));
        ++scanner_killed;
      } else {
        EXPECT_EQ(0, code_of(status));
        EXPECT_EQ("SIGINT", recorded("signal"));
        ++scanner_recorded;
      }
    }
    EXPECT_EQ(std::string::npos, l.rest().find("failed"));
  }
  std::cout << "seed " << seed << ": died before handlers " << before_handlers
            << ", scanner recorded SIGINT " << scanner_recorded << ", scanner killed by SIGINT "
            << scanner_killed << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RozadInterrupt,
                         ::testing::Values(20261214u, 20261215u, 20261216u, 20261217u,
                                           20261218u));

// A link planted at the fixed name is replaced, not followed.
TEST_F(RozadProgram, LinkAtConfigPathIsReplaced) {
  put("target", "keep");
  ASSERT_EQ(0, symlink(path("target").c_str(), config.c_str()));
  std::string out;
  EXPECT_EQ(255, run({""}, settings_json(), out));
  EXPECT_EQ("Enterprise scan failed: no socket available\n", out);
  EXPECT_EQ("keep", get(path("target")));
  struct stat st;
  ASSERT_EQ(0, lstat(config.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, get(config).find("[Scanner]\n"));
}

// Runs a step as the unprivileged account in a child; its exit status, or
// -1 when it could not drop privileges.
template <class F>
int as_nobody(F step) {
  const pid_t pid = fork();
  if (pid == 0) _exit(vx_test::become_nobody() ? step() : 126);
  int status = 0;
  if (pid < 0 || !reap(pid, bound_ms, status)) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) != 126 ? WEXITSTATUS(status) : -1;
}

// The fixed name lies in a folder every account may write into. Another
// account's file planted there, or its hard link to a file of its own, is
// replaced by a file of root's, which that account can neither read nor
// rename its own settings over before the scanner reads them.
TEST_F(RozadProgram, SettingsPlantedInASharedFolderBecomeRootsOwn) {
  VX_SKIP_UNLESS_ROOT();
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("shared").c_str(), 0700));
  ASSERT_EQ(0, chmod(path("shared").c_str(), 01777));
  config = path("shared/.rozad_config");
  const std::string mine = path("shared/mine.ini");
  const std::string attack = "[Scanner]\nEnginePath = /home/attacker/engine.so\nMoveFilesTo = /home/attacker/loot\n";
  auto plant = [&](const std::string& at) {
    return as_nobody([&] {
      const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      return fd >= 0 && write(fd, attack.data(), attack.size()) == static_cast<ssize_t>(attack.size()) &&
                     close(fd) == 0
                 ? 0
                 : 1;
    });
  };

  // Planted, then the account's own settings renamed over root's while the
  // scanner is about to start: the scanner stands behind a script that tries
  // both as the account first.
  ASSERT_EQ(0, plant(config));
  ASSERT_EQ(0, plant(mine));
  put("tamper", "#!/bin/sh\n"
                "drop='setpriv --reuid=65534 --regid=65534 --clear-groups'\n"
                "$drop cat '" + config + "' >/dev/null 2>&1; echo $? > '" + path("read_rc") + "'\n"
                "$drop mv -f '" + mine + "' '" + config + "' 2>/dev/null; echo $? > '" + path("rename_rc") + "'\n"
                "exec '" + scanner_double + "' \"$@\"\n");
  ASSERT_EQ(0, chmod(path("tamper").c_str(), 0755));
  std::string out;
  EXPECT_EQ(0, run({"/sock"}, settings_json(), out, "exit:0", path("tamper"))) << out;
  struct stat st;
  ASSERT_EQ(0, lstat(config.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0u, st.st_gid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE("0\n", get(path("read_rc"))) << "the account read root's settings";
  EXPECT_NE("0\n", get(path("rename_rc"))) << "the account renamed its settings over root's";
  const std::string read_by_scanner = recorded("ini");
  EXPECT_EQ(0u, read_by_scanner.find("[Scanner]\n")) << read_by_scanner;
  EXPECT_NE(std::string::npos, read_by_scanner.find("/custom/*.vdb")) << read_by_scanner;
  EXPECT_EQ(std::string::npos, read_by_scanner.find("attacker")) << read_by_scanner;

  // A hard link to the account's own file at the name: the account's file
  // keeps its content and its one name.
  ASSERT_EQ(0, unlink(config.c_str()));
  ASSERT_EQ(0, as_nobody([&] { return link(mine.c_str(), config.c_str()) == 0 ? 0 : 1; }));
  EXPECT_EQ(255, run({""}, settings_json(), out));
  ASSERT_EQ(0, lstat(config.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0u, get(config).find("[Scanner]\n"));
  EXPECT_EQ(std::string::npos, get(config).find("attacker"));
  ASSERT_EQ(0, lstat(mine.c_str(), &st));
  EXPECT_EQ(vx_test::nobody_uid, st.st_uid);
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_EQ(attack, get(mine));
  EXPECT_NE(0, as_nobody([&] { return open(config.c_str(), O_RDONLY) >= 0 ? 0 : 1; }));
}

// Settings cut short by a file-size limit: the launch fails, the name keeps
// what it held and no temporary is left.
TEST_F(RozadProgram, FailedWriteLeavesNoTemporary) {
  put(".rozad_config", "old");
  file_size_limit = 16;
  std::string out;
  EXPECT_EQ(255, run({"/sock"}, settings_json(), out));
  EXPECT_EQ("Enterprise scan failed: Failed to write file " + config + "\n", out);
  EXPECT_EQ("old", get(config));
  EXPECT_EQ((std::set<std::string>{".", "..", ".rozad_config", "common.ini", "rec"}), names());
  EXPECT_TRUE(no_children_left());
}

// Whatever stands at the fixed name, the scan starts with root's settings
// there: a FIFO and a link are replaced without being opened or followed; a
// directory, which no file can replace, goes when empty and is otherwise
// set aside whole under a name of the launcher's beside it.
TEST_F(RozadProgram, WhateverStandsAtTheNameTheScanStarts) {
  struct stat st;
  const struct {
    const char* what;
    std::function<void()> plant;
    bool set_aside;  // a directory left beside, with "inside" and "link" in it
  } rows[] = {
      {"FIFO", [&] { ASSERT_EQ(0, mkfifo(config.c_str(), 0666)); }, false},
      {"link to a directory", [&] {
         ASSERT_EQ(0, mkdir(path("linked").c_str(), 0755));
         ASSERT_EQ(0, symlink(path("linked").c_str(), config.c_str()));
       }, false},
      {"dangling link", [&] { ASSERT_EQ(0, symlink(path("nowhere").c_str(), config.c_str())); }, false},
      {"empty directory", [&] { ASSERT_EQ(0, mkdir(config.c_str(), 0777)); }, false},
      {"directory with a file and a link in it", [&] {
         ASSERT_EQ(0, mkdir(config.c_str(), 0777));
         put(".rozad_config/inside", "x");
         ASSERT_EQ(0, symlink(path("target").c_str(), path(".rozad_config/link").c_str()));
       }, true},
  };
  put("target", "keep");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(config.c_str());  // root's file from the row before
    row.plant();
    std::string out;
    EXPECT_EQ(0, run({"/sock"}, settings_json(), out)) << out;
    EXPECT_EQ("", out);
    EXPECT_EQ(0u, recorded("ini").find("[Scanner]\n"));
    ASSERT_EQ(0, lstat(config.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(get(config), recorded("ini"));
    EXPECT_EQ("keep", get(path("target")));
    std::set<std::string> left = names();
    for (const char* fixture : {".", "..", ".rozad_config", "common.ini", "rec", "target", "linked"})
      left.erase(fixture);
    if (!row.set_aside) {
      EXPECT_TRUE(left.empty()) << *left.begin();
      continue;
    }
    ASSERT_EQ(1u, left.size());
    const std::string aside = *left.begin();
    EXPECT_EQ(0u, aside.find("..rozad_config.")) << aside;
    EXPECT_EQ("x", get(path(aside + "/inside")));
    ASSERT_EQ(0, lstat(path(aside + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// Another account moves a directory of its own to the name and away again
// without pause while root's launches run: every launch starts its scan
// with root's settings, and once they stand at the name the account can no
// longer move them.
TEST_F(RozadProgram, ADirectoryMovedToTheNameAndAwayNeverFailsTheScan) {
  VX_SKIP_UNLESS_ROOT();
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("shared").c_str(), 0700));
  ASSERT_EQ(0, chmod(path("shared").c_str(), 01777));
  config = path("shared/.rozad_config");
  const std::string mine = path("shared/mine");
  int seen[2];
  ASSERT_EQ(0, pipe2(seen, O_CLOEXEC));
  const pid_t mover = fork();
  ASSERT_GE(mover, 0);
  if (mover == 0) {
    if (!vx_test::become_nobody()) _exit(1);
    for (bool told = false;;) {
      if (rename(mine.c_str(), config.c_str()) == 0) {
        if (!told) told = write(seen[1], "d", 1) == 1;
        rename(config.c_str(), mine.c_str());
      } else if (errno == ENOENT) {
        mkdir(mine.c_str(), 0700);  // a launch removed it
      }
    }
  }
  launched.push_back(mover);
  close(seen[1]);
  char byte = 0;
  ASSERT_EQ(1, read(seen[0], &byte, 1)) << "the directory was never moved to the name";
  close(seen[0]);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::string out;
    EXPECT_EQ(0, run({"/sock"}, settings_json(), out)) << out;
    struct stat st;
    ASSERT_EQ(0, lstat(config.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, recorded("ini").find("[Scanner]\n"));
    EXPECT_EQ(get(config), recorded("ini"));
    ASSERT_EQ(0, unlink(config.c_str()));  // the next launch meets the mover again
  }
}

}  // namespace rozad_launcher_test
