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

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/support.h"
#include "platform/host.h"

namespace agent_program_test {

const std::string program = VEXIL_BINARY_DIR "/agent/vexil-agent";
const std::string component_monitor = VEXIL_BINARY_DIR "/testbed/testbed_component_monitor";
using core_test::stored_credentials;

const bool as_root = ::geteuid() == 0;
// The agent runs as nobody when the tests run as root, as the tests' own
// account otherwise.
const bool as_nobody = as_root;

// The agent with pipes on its three standard descriptors.
vx_test::child_process_t start_agent(std::vector<std::string> args, bool unprivileged = false) {
  args.insert(args.begin(), program);
  return vx_test::child_process_t::start(args, unprivileged);
}

int run(std::vector<std::string> args, std::string& out, std::string& err,
        const std::string& input = std::string(), bool unprivileged = false) {
  args.insert(args.begin(), program);
  return vx_test::run_program(args, out, err, input, unprivileged);
}

// The agent as the suite runs it: under the testbed's component monitor,
// which reads the start report and says what it got on its own output.
vx_test::child_process_t start_monitored(const std::vector<std::string>& args) {
  std::vector<std::string> all{component_monitor};
  if (as_root) all.insert(all.end(), {"--user", std::to_string(vx_test::nobody_uid)});
  all.push_back("--");
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return vx_test::child_process_t::start(all, false);
}

// Reads the child's standard output into text until it holds what, or ends.
bool read_until(vx_test::child_process_t& child, std::string& text, const std::string& what) {
  while (text.find(what) == std::string::npos) {
    const std::string line = child.read_line();
    if (line.empty()) return false;
    text += line;
  }
  return true;
}

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reachable for the unprivileged account: the directory is searchable,
    // "state" belongs to that account.
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir((dir / "state").c_str(), 0700);
    if (as_root) {
      ASSERT_EQ(0, ::chown((dir / "state").c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
    }
    ::mkdir((dir / "amc").c_str(), 0755);
    std::ofstream(dir / "amc/mail.amc") << "Application \"Mail daemon\" Id 7\n    Components\n"
                                           "        maild Main\n    EndComponents\nEndApplication\n";
    write_config("no");
  }
  void write_config(const std::string& mode_value, const std::string& socket = "agent.sock") {
    std::ofstream out(dir / "agent.conf");
    if (!mode_value.empty()) out << "[EnterpriseMode]\nUseEnterpriseMode = " << mode_value << "\n";
    out << "CacheDir = " << (dir / "state") << "\n"
        << "[Agent]\nPidFile = " << (dir / "state/agent.pid") << "\nMetaConfigDir = " << (dir / "amc") << "\n"
        << "[Logging]\nLevel = debug\nIPCLevel = error\nFileName = " << (dir / "state/agent.log") << "\n"
        << "[Server]\nAddress = local:" << (dir / ("state/" + socket)) << "\n";
    out.close();
    ::chmod((dir / "agent.conf").c_str(), 0644);
  }
  std::string log_text() {
    std::ifstream in(dir / "state/agent.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Each start error names its file and cause on standard error.
  void expect_start_errors(bool metaconfig_rows, bool check);
  std::vector<std::string> conf() { return {"-c", dir / "agent.conf"}; }
  std::vector<std::string> conf(const std::string& option) { return {"-c", dir / "agent.conf", option}; }

  vx_test::temp_dir_t dir;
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

  // An operand is refused before anything starts, in every mode.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string> >{
           {"-c", dir / "agent.conf", "-C", "extra"}, {"-c", dir / "none.conf", "extra"}}) {
    out.clear(), err.clear();
    EXPECT_EQ(1, run(args, out, err)) << args[2];
    EXPECT_EQ("", out);
    EXPECT_EQ("vexil-agent: unexpected operand 'extra'\nTry 'vexil-agent --help' for more options\n", err);
  }
}

// A configuration or a metaconfig the agent cannot use is refused, in the
// daemon's start as in the check, with exit status 1 and standard error
// naming the file and what is wrong with it (and the line or the
// parameter), whatever the log says.
// The rows of the start errors, agent.conf's or the metaconfig's, run in
// daemon mode or as the check: four tests, so that they run side by side.
void AgentProgram::expect_start_errors(bool metaconfig_rows, bool check) {
  const std::string path = dir / "agent.conf";
  const std::string amc = dir / "amc/mail.amc";
  const std::string other = dir / "amc/other.amc";
  const std::string refused = "[Main] Error creating agent: ";
  const std::string failed = "[Agent] Failed to start subsystem ";
  const std::string odd_amc = dir / "amc/b\xC3\xA6" "d.amc";
  const std::string metaconfig = failed + "Metaconfig data: in " + amc + " at line ";
  const std::string long_name(6000, 'x');
  const std::string main_block = "Application \"Mail daemon\" Id 7\n    Components\n        maild Main\n";
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = vx_test::read_file(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(std::string::npos, at) << from;
    vx_test::write_file(path, text.replace(at, from.size(), to));
  };
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::vector<std::string> says;
    bool of_metaconfig;
  } rows[] = {
      {"no mode key", [&] { write_config(""); },
       {refused + "Parameter not found: EnterpriseMode/UseEnterpriseMode in " + path + "\n"}, false},
      {"empty file", [&] { vx_test::write_file(path, ""); },
       {refused + "Parameter not found: EnterpriseMode/UseEnterpriseMode in " + path +
        ", which sets no parameter at all\n"}, false},
      {"comments only", [&] { vx_test::write_file(path, "# to be written\n"); },
       {refused + "Parameter not found: EnterpriseMode/UseEnterpriseMode in " + path +
        ", which sets no parameter at all\n"}, false},
      {"bad line", [&] { vx_test::write_file(path, "[EnterpriseMode]\nUseEnterpriseMode no\n"); },
       {refused + "in " + path + ": Parse error at line 2: No '=' sign found\n"}, false},
      {"missing file", [&] { ::unlink(path.c_str()); },
       {refused + "Failed to read file " + path + ": No such file or directory\n"}, false},
      {"section left open", [&] { edit("[Server]", "[Server"); },
       {refused + "in " + path + ": Parse error at line 11: No ']' closing the section name\n"}, false},
      {"mode neither yes nor no", [&] { write_config("maybe"); },
       {refused + "in " + path + " at parameter \"EnterpriseMode/UseEnterpriseMode\": "
        "Cannot construct boolean value from\"maybe\"\n"}, false},
      {"address with an open quote", [&] { edit("Address = local:", "Address = \"local:"); },
       {failed + "Server: in " + path + " at parameter \"Server/Address\": Unknown protocol: \"local\n"}, false},
      {"facility not ASCII", [&] { edit("[Server]", "SyslogFacility = d\xC3\xA6mon\n[Server]"); },
       {failed + "Log manager: in " + path + " at parameter \"Logging/SyslogFacility\": "
        "Error in SyslogFacility value \"d%C3%A6mon\". Use Daemon | Mail | Local0-7\n"}, false},
      {"address without a protocol, not ASCII", [&] { edit("Address = local:", "Address = \xC3\xA6\x01"); },
       {failed + "Server: in " + path + " at parameter \"Server/Address\": Cannot resolve address <%C3%A6%01"},
       false},
      // A service name no local table knows: nothing is asked of the network.
      {"address with a port not ASCII", [&] { edit("Address = local:", "Address = inet:p\xC3\xA6rt@127.0.0.1\n#"); },
       {failed + "Server: in " + path + " at parameter \"Server/Address\": Cannot resolve address "
        "<p%C3%A6rt@127.0.0.1>: "}, false},
      {"log file in a folder not ASCII", [&] { edit("FileName = ", "FileName = /nonexistent\xC3\xA6"); },
       {"Cannot open logfile \"/nonexistent%C3%A6" + dir.path() + "/state/agent.log\" because of ",
        failed + "Log manager: in " + path + " at parameter \"Logging/FileName\": "}, false},
      // A URL's user part stays out of every text.
      {"statistics URL with a password",
       [&] { edit("[Server]", "[StandaloneMode]\nStatisticsServer = https://admin:S3cr3tPW@stats.example/up\n[Server]"); },
       {"cannot parse url \"https://***@stats.example/up\" at parameter \"StandaloneMode/StatisticsServer\""}, false},
      {"ftp statistics URL with a password",
       [&] { edit("[Server]", "[StandaloneMode]\nStatisticsServer = ftp://admin:S3cr3tPW@stats.example\n[Server]"); },
       {"cannot parse url \"ftp://***@stats.example\" at parameter \"StandaloneMode/StatisticsServer\""}, false},
      // Whatever the password holds: quoted, escaped or bare, and cut short
      // at an unquoted '#' (what is left is no URL).
      {"statistics URL with '#' in a quoted password",
       [&] { edit("[Server]", "[StandaloneMode]\nStatisticsServer = \"https://admin:S3cr#3tPW@stats.example/up\"\n[Server]"); },
       {"cannot parse url \"https://***@stats.example/up\" at parameter \"StandaloneMode/StatisticsServer\""}, false},
      {"statistics URL with an escaped '#' in the password",
       [&] { edit("[Server]", "[StandaloneMode]\nStatisticsServer = https://admin:S3cr\\#3tPW@stats.example/up\n[Server]"); },
       {"cannot parse url \"https://***@stats.example/up\" at parameter \"StandaloneMode/StatisticsServer\""}, false},
      {"statistics URL with '?' in the password",
       [&] { edit("[Server]", "[StandaloneMode]\nStatisticsServer = https://admin:S3cr?3tPW@stats.example/up\n[Server]"); },
       {"cannot parse url \"https://***@stats.example/up\" at parameter \"StandaloneMode/StatisticsServer\""}, false},
      {"statistics URL with '/' in the password",
       [&] { edit("[Server]", "[StandaloneMode]\nStatisticsServer = https://admin:S3cr/3tPW@stats.example/up\n[Server]"); },
       {"cannot parse url \"https://***@stats.example/up\" at parameter \"StandaloneMode/StatisticsServer\""}, false},
      {"statistics URL cut at an unquoted '#' in the password",
       [&] { edit("[Server]", "[StandaloneMode]\nStatisticsServer = https://admin:S3cr#3tPW@stats.example/up\n[Server]"); },
       {"cannot parse url \"https://***\" at parameter \"StandaloneMode/StatisticsServer\""}, false},
      {"empty metaconfig", [&] { vx_test::write_file(amc, ""); },
       {metaconfig + "1: Parse failed due to syntax errors\n"}, true},
      {"a metaconfig file name not ASCII", [&] { vx_test::write_file(odd_amc, "Application\n"); },
       {"[Metaconfig data] in " + dir.path() + "/amc/b%C3%A6d.amc at line 1: Parse error: Expected <Application name>\n",
        failed + "Metaconfig data: in " + dir.path() + "/amc/b%C3%A6d.amc at line 1: Not the whole file was parsed\n"},
       true},
      {"no EndApplication", [&] { vx_test::write_file(amc, main_block + "    EndComponents\n\n"); },
       {"[Metaconfig data] in " + amc + " at line 4: Parse error: Expected <EndApplication>\n",
        metaconfig + "4: Not the whole file was parsed\n"}, true},
      {"a word for the id", [&] { vx_test::write_file(amc, "Application \"Mail daemon\"\n  Id seven\n"); },
       {"[Metaconfig data] in " + amc + " at line 2: Parse error: Expected <Application number>\n"}, true},
      {"an unknown keyword",
       [&] { vx_test::write_file(amc, "Application \"Mail daemon\" Id 7\n  Parts\n    maild Main\n"); },
       {"[Metaconfig data] in " + amc + " at line 2: Parse error: Expected <Components>\n"}, true},
      {"random bytes", [&] { vx_test::write_file(amc, "# comment\n\x01\xFE\x80 \x7F\n"); },
       {metaconfig + "2: Not the whole file was parsed\n"}, true},
      {"a component in two files",
       [&] { vx_test::write_file(other, main_block + "    EndComponents\nEndApplication\n"); },
       {" at line 3: Component \"maild\" is duplicate in application 7 (first defined in ", amc, other}, true},
      {"a component not ASCII in two files",
       [&] {
         const std::string block = "Application A Id 7\n  Components\n    m\xC3\xA6il\x7F Main\n  EndComponents\nEndApplication\n";
         vx_test::write_file(amc, block);
         vx_test::write_file(other, block);
       },
       {"Component \"m%C3%A6il%7F\" is duplicate in application 7 (first defined in "}, true},
      // The name is cut, not the sentence.
      {"a long component name in two files",
       [&] {
         const std::string block =
             "Application A Id 7\n  Components\n    " + long_name + " Main\n  EndComponents\nEndApplication\n";
         vx_test::write_file(amc, block);
         vx_test::write_file(other, block);
       },
       {"Component \"" + long_name.substr(0, 128) + "...\" is duplicate in application 7 (first defined in ", amc,
        other, ".amc)\n"}, true},
  };
  for (const auto& row : rows) {
    if (row.of_metaconfig != metaconfig_rows) continue;
    SCOPED_TRACE(std::string(row.what) + (check ? ", -C" : ", daemon"));
    SetUp();
    ::unlink(other.c_str());
    ::unlink(odd_amc.c_str());
    row.spoil();
    const std::size_t logged = log_text().size();
    std::string out, err;
    EXPECT_EQ(1, run(check ? conf("-C") : conf(), out, err));
    for (const std::string& text : row.says) EXPECT_NE(std::string::npos, err.find(text)) << text << "\n" << err;
    // Bytes of the files reach the terminal and the log escaped, and no
    // piece of a URL's password either.
    const std::string all_log = log_text();
    const std::string log = all_log.substr(std::min(logged, all_log.size()));
    for (const std::string* sink : std::initializer_list<const std::string*>{&err, &log}) {
      const std::size_t odd = std::find_if(sink->begin(), sink->end(), [](char c) {
                                return c != '\n' && (c < 0x20 || c > 0x7E);
                              }) - sink->begin();
      EXPECT_EQ(sink->size(), odd) << *sink;
      EXPECT_EQ(std::string::npos, sink->find("S3cr")) << *sink;
    }
  }
}

TEST_F(AgentProgram, StartErrorsOfTheConfigurationOnStandardErrorInDaemonMode) { expect_start_errors(false, false); }
TEST_F(AgentProgram, StartErrorsOfTheConfigurationOnStandardErrorInTheCheck) { expect_start_errors(false, true); }
TEST_F(AgentProgram, StartErrorsOfTheMetaconfigOnStandardErrorInDaemonMode) { expect_start_errors(true, false); }
TEST_F(AgentProgram, StartErrorsOfTheMetaconfigOnStandardErrorInTheCheck) { expect_start_errors(true, true); }

// A setting the agent cannot use, that it replaces by its default, is
// named with its file and parameter and shown escaped.
TEST_F(AgentProgram, WarningsNameTheParameterAndShowTheValueEscaped) {
  const std::string path = dir / "agent.conf";
  const struct {
    const char* what;
    std::string from, to;
    std::string says;
  } rows[] = {
      {"unknown level", "Level = debug", "Level = loud",
       "in " + path + " at parameter \"Logging/Level\": cannot recognize logging level \"loud\". "
       "Default value (info) used.\n"},
      {"NUL in a number", "[Server]\n", std::string("[Server]\nThreads = 2\0x\n", 23),
       "in " + path + " at parameter \"Server/Threads\": Value \"2%00x\" is not a number, an unsigned number is "
       "expected. Default value ("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    std::string text = vx_test::read_file(path);
    ASSERT_NE(std::string::npos, text.find(row.from));
    text.replace(text.find(row.from), row.from.size(), row.to);
    vx_test::write_file(path, text);
    std::string out, err;
    EXPECT_EQ(0, run(conf("-C"), out, err)) << err;
    EXPECT_NE(std::string::npos, err.find(row.says)) << err;
  }
}

// The process id the monitor gives for the program it started.
pid_t monitored_pid(const std::string& monitor_text) {
  const std::string tag = "(pid ";
  const std::size_t at = monitor_text.find(tag);
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(monitor_text.substr(at + tag.size())));
}

TEST_F(AgentProgram, DaemonStartReportSignalsAndStop) {
  vx_test::child_process_t monitor = start_monitored(conf());
  std::string text;
  ASSERT_TRUE(read_until(monitor, text, "[monitor] start report: agent is ready (0x20)\n")) << text;
  const pid_t agent = monitored_pid(text);
  ASSERT_GT(agent, 0) << text;
  EXPECT_TRUE(std::ifstream(dir / "state/agent.pid").good());
  kill(agent, SIGHUP);
  // The reconfiguration is over once the last subsystem took the new settings.
  vx_test::eventually([&] { return log_text().find("Reconfiguring subsystem: Server") != std::string::npos; },
                      std::chrono::seconds(20), std::chrono::milliseconds(10));
  // The monitor passes its own SIGTERM on to the agent.
  kill(monitor.pid, SIGTERM);
  std::string out, err;
  EXPECT_EQ(0, monitor.finish(out, err)) << text << out << err;
  text += out;
  EXPECT_NE(std::string::npos, text.find("[monitor] got SIGTERM")) << text;
  EXPECT_NE(std::string::npos, text.find("[monitor] the agent exited with status 0")) << text;
  EXPECT_EQ(std::string::npos, text.find("more bytes after the start report")) << text;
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

// Components find the agent through its pid file; a reconfiguration moves
// the server to the new address only.
TEST_F(AgentProgram, ComponentsFindTheServerThroughThePidFile) {
  const std::string component = VEXIL_BINARY_DIR "/testbed/testbed_local_component";
  const std::string pid_file = dir / "state/agent.pid";
  vx_test::child_process_t monitor = start_monitored(conf());
  std::string text;
  ASSERT_TRUE(read_until(monitor, text, "[monitor] start report: agent is ready (0x20)\n")) << text;
  const pid_t agent = monitored_pid(text);
  std::string out, err;
  EXPECT_EQ(0, vx_test::run_program({component, "pid:" + pid_file, "status"}, out, err)) << out << err;
  EXPECT_EQ("status: result 1 state 1 code 0\n", out);

  write_config("no", "moved.sock");
  kill(agent, SIGHUP);
  const std::string moved = "local:" + (dir / "state/moved.sock");
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    out.clear(), err.clear();
    served = vx_test::run_program({component, moved, "status"}, out, err) == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << out << err;
  out.clear(), err.clear();
  EXPECT_NE(0, vx_test::run_program({component, "local:" + (dir / "state/agent.sock"), "status"}, out, err)) << out;
  out.clear(), err.clear();
  EXPECT_EQ(0, vx_test::run_program({component, "pid:" + pid_file, "status"}, out, err)) << out << err;

  kill(monitor.pid, SIGTERM);
  EXPECT_EQ(0, monitor.finish(out, err)) << text << out << err;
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
  if (as_root) {
    // As root the cache will not create the entry: a failure, exit 1.
    EXPECT_EQ(1, run(conf("-p"), out, err, "agent-7 secret\n"));
    EXPECT_NE(std::string::npos, err.find("[Main] Operation failed: KS credentials were not stored")) << err;
    EXPECT_FALSE(std::ifstream(dir / "state/pwd").good());
    ::unlink((dir / "state/agent.log").c_str());  // root's log file is not the account's
  }

  // Input that ends early stores nothing.
  out.clear(), err.clear();
  EXPECT_EQ(1, run(conf("-p"), out, err, "agent-7", as_nobody));
  EXPECT_FALSE(std::ifstream(dir / "state/pwd").good());

  out.clear(), err.clear();
  EXPECT_EQ(0, run(conf("-p"), out, err, "agent-7 secret\n", as_nobody)) << err;
  EXPECT_EQ("", out);  // no prompts without a terminal
  EXPECT_EQ(std::make_pair(std::string("agent-7"), std::string("secret")), stored_credentials(dir / "state"));

  if (as_root) {
    // Root rewrites the account's entry (it only refuses to create one): the
    // entry stays the account's, which goes on using it.
    out.clear(), err.clear();
    EXPECT_EQ(0, run(conf("-p"), out, err, "agent-8 other\n")) << err;
    EXPECT_EQ(std::make_pair(std::string("agent-8"), std::string("other")), stored_credentials(dir / "state"));
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "state/pwd").c_str(), &st));
    EXPECT_EQ(vx_test::nobody_uid, st.st_uid);
    EXPECT_EQ(vx_test::nobody_gid, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }

  out.clear(), err.clear();
  EXPECT_EQ(0, run(conf("-d"), out, err, "", as_nobody)) << err;
  EXPECT_FALSE(std::ifstream(dir / "state/pwd").good());
}

}  // namespace agent_program_test
