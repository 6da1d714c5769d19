// The vexil-agent program as a user and the component monitor see it: exit
// statuses, outputs, the start report byte, signals, and the credentials
// entry under an unprivileged account.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/regex.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "core_test_util.h"
#include "platform/host.h"

namespace {

const std::string program = VEXIL_BINARY_DIR "/agent/vexil-agent";
using core_test::stored_credentials;

const uid_t nobody = 65534;

// A started agent with pipes on its three standard descriptors.
struct child_t {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;

  static child_t start(const std::vector<std::string>& args, long uid = -1) {
    int in[2], out[2], err[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(err, O_CLOEXEC));
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    child_t c;
    c.pid = fork();
    if (c.pid == 0) {
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
      if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                       setuid(static_cast<uid_t>(uid)) != 0))
        _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    return c;
  }

  void write_input(const std::string& text) {
    if (!text.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(in, text.data(), text.size()));
    }
    close(in);
    in = -1;
  }

  // Reads both outputs to their end and waits for the exit status.
  int finish(std::string& out_text, std::string& err_text) {
    if (in >= 0) close(in);
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[2] = {&out_text, &err_text};
    int open_count = 2;
    while (open_count > 0) {
      if (poll(fds, 2, 60000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          texts[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The start report: one byte, or -1 when none came in time.
  int read_report() {
    struct pollfd p = {out, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return -1;
    unsigned char byte;
    return ::read(out, &byte, 1) == 1 ? byte : -1;
  }
};

int run(const std::vector<std::string>& args, std::string& out, std::string& err,
        const std::string& input = std::string(), long uid = -1) {
  child_t c = child_t::start(args, uid);
  c.write_input(input);
  return c.finish(out, err);
}

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable for the unprivileged account: the directory is searchable,
    // "state" belongs to that account.
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir((dir / "state").c_str(), 0700);
    ASSERT_EQ(0, ::chown((dir / "state").c_str(), nobody, nobody));
    ::mkdir((dir / "amc").c_str(), 0755);
    std::ofstream(dir / "amc/mail.amc") << "Application \"Mail daemon\" Id 7\n    Components\n"
                                           "        maild Main\n    EndComponents\nEndApplication\n";
    write_config("no");
  }
  void write_config(const std::string& mode_value) {
    std::ofstream out(dir / "agent.conf");
    if (!mode_value.empty()) out << "[EnterpriseMode]\nUseEnterpriseMode = " << mode_value << "\n";
    out << "CacheDir = " << (dir / "state") << "\n"
        << "[Agent]\nPidFile = " << (dir / "state/agent.pid") << "\nMetaConfigDir = " << (dir / "amc") << "\n"
        << "[Logging]\nLevel = debug\nIPCLevel = error\nFileName = " << (dir / "state/agent.log") << "\n";
    out.close();
    ::chmod((dir / "agent.conf").c_str(), 0644);
  }
  std::string log_text() {
    std::ifstream in(dir / "state/agent.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> conf() { return {"-c", dir / "agent.conf"}; }
  std::vector<std::string> conf(const std::string& option) { return {"-c", dir / "agent.conf", option}; }

  core_test::temp_dir_t dir;
};

TEST_F(AgentProgram, HelpVersionAndRefusals) {
  std::string out, err;
  EXPECT_EQ(0, run({"--help"}, out, err));
  EXPECT_EQ(0u, out.find("Use: vexil-agent [OPTION]:\n"));

  out.clear();
  EXPECT_EQ(0, run({"-v"}, out, err));
  EXPECT_EQ("vexil-agent for " + platform::system_name() + ", version 6.0.2.2.1209112330\n", out);

  out.clear(), err.clear();
  EXPECT_EQ(1, run({"--no-such-option"}, out, err));
  EXPECT_EQ("", out);
  EXPECT_NE(std::string::npos, err.find("vexil-agent: "));
  EXPECT_NE(std::string::npos, err.find("Try 'vexil-agent --help' for more options\n"));

  out.clear(), err.clear();
  EXPECT_EQ(1, run({"-u", "-p"}, out, err));
  EXPECT_NE(std::string::npos, err.find("vexil-agent: mutually exclusive options used\n"));
}

TEST_F(AgentProgram, ConfigurationWithoutModeKey) {
  write_config("");
  std::string out, err;
  EXPECT_EQ(1, run(conf("-C"), out, err));
  EXPECT_NE(std::string::npos,
            err.find("[Main] Error creating agent: Parameter not found: EnterpriseMode/UseEnterpriseMode"))
      << err;
}

TEST_F(AgentProgram, DaemonStartReportSignalsAndStop) {
  child_t agent = child_t::start(conf(), nobody);
  ASSERT_EQ(0x20, agent.read_report());
  EXPECT_TRUE(std::ifstream(dir / "state/agent.pid").good());
  kill(agent.pid, SIGHUP);
  // The reconfiguration is over once the last subsystem took the new settings.
  for (int i = 0; i < 2000 && log_text().find("Reconfiguring subsystem: Server") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(agent.pid, SIGTERM);
  std::string out, err;
  EXPECT_EQ(0, agent.finish(out, err));
  EXPECT_EQ("", out);  // exactly one byte was written
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("Reconfiguring subsystem: Log manager"));
  EXPECT_NE(std::string::npos, log.find("INFO [Agent] Got SIGTERM, will terminate."));
  EXPECT_LT(log.find("Stopping subsystem: Server"), log.find("Stopping subsystem: Log manager"));
  EXPECT_FALSE(std::ifstream(dir / "state/agent.pid").good());
  // The log file's own notices (opened at start, opened again by SIGHUP)
  // are agent lines like all the others.
  const boost::regex agent_line(
      R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]+\] agent(\.\S+)? (FATAL|ERROR|WARN|INFO|DEBUG) .*)");
  std::istringstream lines(log);
  int opened = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(boost::regex_match(line, agent_line)) << line;
    if (line.find("INFO [Logger] Logfile has been opened by ") != std::string::npos) ++opened;
  }
  EXPECT_EQ(2, opened) << log;
}

TEST_F(AgentProgram, CheckOnlyAndStandaloneRefusals) {
  std::string out, err;
  EXPECT_EQ(0, run(conf("-C"), out, err));
  EXPECT_EQ("Options OK\n", out);

  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string> >{{"-u"}, {"-f"}, {"-e", "Mail daemon"}}) {
    std::vector<std::string> args = conf();
    args.insert(args.end(), extra.begin(), extra.end());
    out.clear(), err.clear();
    EXPECT_EQ(1, run(args, out, err)) << extra[0];
    EXPECT_NE(std::string::npos, err.find("[Main] Operation failed: Operation only possible in Enterprise Mode"))
        << err;
  }
}

TEST_F(AgentProgram, CredentialsEntry) {
  std::string out, err;
  // As root the cache will not create the entry: a failure, exit 1.
  EXPECT_EQ(1, run(conf("-p"), out, err, "agent-7 secret\n"));
  EXPECT_NE(std::string::npos, err.find("[Main] Operation failed: KS credentials were not stored")) << err;
  EXPECT_FALSE(std::ifstream(dir / "state/pwd").good());
  ::unlink((dir / "state/agent.log").c_str());  // root's log file is not the account's

  // Input that ends early stores nothing.
  out.clear(), err.clear();
  EXPECT_EQ(1, run(conf("-p"), out, err, "agent-7", nobody));
  EXPECT_FALSE(std::ifstream(dir / "state/pwd").good());

  out.clear(), err.clear();
  EXPECT_EQ(0, run(conf("-p"), out, err, "agent-7 secret\n", nobody)) << err;
  EXPECT_EQ("", out);  // no prompts without a terminal
  EXPECT_EQ(std::make_pair(std::string("agent-7"), std::string("secret")), stored_credentials(dir / "state"));

  out.clear(), err.clear();
  EXPECT_EQ(0, run(conf("-d"), out, err, "", nobody)) << err;
  EXPECT_FALSE(std::ifstream(dir / "state/pwd").good());
}

}  // namespace
