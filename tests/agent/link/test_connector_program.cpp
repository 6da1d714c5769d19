// The vexil-agent program in KS mode against the scripted KS server double:
// registration and login across restarts, the requests after login and the
// server's notices, the status local components see, a changed server key,
// reconfiguration and termination in every state of the link, and what the
// log never shows.
//
// The agent runs as the unprivileged account (the cache refuses new entries
// as root) in a private mount namespace where a temporary folder stands at
// the folder of the suite's common ini file (etc/vexil/vexil32.ini under the
// fixed paths), which the agent reads from its fixed path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/link/cache_archive.h"
#include "platform/paths.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace connector_program_test {

typedef boost::property_tree::ptree ptree;

const std::string program = VEXIL_BINARY_DIR "/agent/vexil-agent";
const std::string component = VEXIL_BINARY_DIR "/testbed/testbed_local_component";
// The "etc" folder holding vexil/vexil32.ini.
const std::string common_etc = boost::filesystem::path(paths::common_ini).parent_path().parent_path().string();

// The agent started as nobody in its own mount namespace; killed at the end
// of the scope when still running.
class cp_agent_t {
 public:
  cp_agent_t() = default;
  cp_agent_t(const cp_agent_t&) = delete;
  cp_agent_t& operator=(const cp_agent_t&) = delete;
  ~cp_agent_t() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // etc_dir is put at common_etc; both outputs go to out_path.
  bool start(const std::vector<std::string>& args, const std::string& etc_dir, const std::string& out_path) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) return false;
    const char* etc = etc_dir.c_str();
    const char* etc_target = common_etc.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(125);
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(125);
      if (::mount(etc, etc_target, nullptr, MS_BIND, nullptr) != 0) ::_exit(125);
      if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(125);
      if (!vx_test::become_nobody()) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(null);
    if (pid_ < 0) return false;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_ >= 0;
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit status (128 + signal when a signal ended it), or -1 when the
  // agent is still running after ms.
  int wait_exit(int ms) {
    if (pid_ <= 0) return exit_status_;
    pollfd p = {pidfd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }

  // SIGTERM, then the exit status within 60 seconds (-1: still running).
  int terminate() {
    signal(SIGTERM);
    return wait_exit(60000);
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int exit_status_ = -1;
};

struct cp_settings_t {
  std::string key_file;  // empty: the double's first key
  std::string compress;  // CompressTraffic; empty: not set
  int port = 0;          // 0: the scripted double's
};

// The double in its standalone mode: its start line read, its decoded lines
// and events in a file; ended with SIGTERM at the end of the scope.
class cp_standalone_t {
 public:
  cp_standalone_t() = default;
  cp_standalone_t(const cp_standalone_t&) = delete;
  cp_standalone_t& operator=(const cp_standalone_t&) = delete;
  ~cp_standalone_t() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {in_, out_})
      if (fd >= 0) ::close(fd);
  }

  bool start(const std::string& dir) {
    log_path = dir + "/lines.json";
    const std::string script = VEXIL_TEST_SOURCE_DIR "/../testbed/ks_server.py";
    if (!vx_test::spawn_python(script, {"--dir", dir, "--serve", "--log", log_path}, dir + "/stderr.log", pid_,
                               in_, out_))
      return false;
    std::string line;
    for (;;) {
      pollfd p = {out_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      char c;
      if (::read(out_, &c, 1) != 1) return false;
      if (c == '\n') break;
      line += c;
    }
    std::istringstream text(line);
    ptree info;
    boost::property_tree::read_json(text, info);
    port = info.get<int>("port", 0);
    key_file = info.get<std::string>("key_file", "");
    return port > 0;
  }
  // The records of the log file with that event.
  std::vector<ptree> events(const std::string& event) const {
    std::vector<ptree> out;
    std::istringstream lines(vx_test::read_file(log_path));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream text(line);
      ptree record;
      boost::property_tree::read_json(text, record);
      if (record.get<std::string>("event", "") == event) out.push_back(record);
    }
    return out;
  }
  bool wait_events(const std::string& event, std::size_t count) const {
    return vx_test::eventually([&] { return events(event).size() >= count; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(20));
  }

  int port = 0;
  std::string key_file, log_path;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

class ConnectorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SKIP_UNLESS_ROOT();
    // Under a private prefix the folder may not exist yet: it is only a mount
    // point here, the ini file itself stays in the test's folder.
    boost::system::error_code ec;
    boost::filesystem::create_directories(common_etc, ec);
    struct stat st;
    if (::stat(common_etc.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) GTEST_SKIP() << common_etc << " is missing";
    ::chmod(dir.path().c_str(), 0755);
    for (const char* d : {"state", "amc", "etc", "etc/vexil", "ks"}) ::mkdir((dir / d).c_str(), 0755);
    ::chmod((dir / "state").c_str(), 0700);
    ASSERT_EQ(0, ::chown((dir / "state").c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
    // No application that reports ready at once whatever the link.
    vx_test::write_file(dir / "amc/filter.amc",
                        "Application \"Content filter\" Id 5\n    Components\n        filterd Main\n"
                        "    EndComponents\nEndApplication\n");
    vx_test::write_file(dir / "etc/vexil/vexil32.ini", "[Daemon]\nVirusBase = " + (dir / "bases/*.vdb") + "\n");
    ASSERT_TRUE(ks.start(dir / "ks")) << ks.log();
    for (const char* f : {"amc/filter.amc", "etc/vexil/vexil32.ini"}) ::chmod((dir / f).c_str(), 0644);
    ::chmod(ks.key_file.c_str(), 0644);
    write_config(cp_settings_t());
    // The namespace the agent runs in must be possible here.
    cp_agent_t probe;
    ASSERT_TRUE(probe.start({"-v"}, dir / "etc", dir / "probe.out"));
    const int status = probe.wait_exit(30000);
    if (status == 125) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(0, status) << vx_test::read_file(dir / "probe.out");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- agent log\n" << vx_test::read_file(dir / "state/agent.log") << "---- agent output\n"
                << vx_test::read_file(dir / "agent.out") << "---- double\n" << ks.log();
    }
  }

  void write_config(const cp_settings_t& s) {
    std::ostringstream out;
    out << "[EnterpriseMode]\nUseEnterpriseMode = yes\nCacheDir = " << (dir / "state") << "\n"
        << "PublicKeyFile = " << (s.key_file.empty() ? ks.key_file : s.key_file) << "\n"
        << "ServerHost = 127.0.0.1\nServerPort = " << (s.port ? s.port : ks.port) << "\n";
    if (!s.compress.empty()) out << "CompressTraffic = " << s.compress << "\n";
    out << "[Agent]\nPidFile = " << (dir / "state/agent.pid") << "\nMetaConfigDir = " << (dir / "amc") << "\n"
        << "[Logging]\nLevel = debug\nIPCLevel = error\nFileName = " << (dir / "state/agent.log") << "\n"
        << "[Server]\nAddress = local:" << (dir / "state/agent.sock") << "\n";
    vx_test::write_file(dir / "agent.conf", out.str());
    ::chmod((dir / "agent.conf").c_str(), 0644);
  }

  bool start(cp_agent_t& agent) { return agent.start({"-c", dir / "agent.conf"}, dir / "etc", dir / "agent.out"); }

  // Credentials entered with -p, as an administrator would.
  void enter_credentials(const std::string& id, const std::string& password) {
    std::string out, err;
    ASSERT_EQ(0, vx_test::run_program({program, "-c", dir / "agent.conf", "-p"}, out, err,
                                      id + " " + password + "\n", true))
        << out << err;
  }

  std::string log_text() const { return vx_test::read_file(dir / "state/agent.log"); }

  bool wait_log(const std::string& what, int ms = 30000) const {
    return vx_test::eventually([&] { return log_text().find(what) != std::string::npos; },
                               std::chrono::milliseconds(ms), std::chrono::milliseconds(20));
  }

  // The (state, code) pair a local component gets from the agent.
  std::string status_text() const {
    std::string out, err;
    vx_test::run_program({component, "local:" + (dir / "state/agent.sock"), "status"}, out, err);
    return out;
  }
  // Waits until a local component gets that pair; the last answer otherwise.
  // The limit is one of time: every ask starts a process.
  std::string wait_status(unsigned state, unsigned code, int ms = 20000) const {
    const std::string want =
        "status: result 1 state " + std::to_string(state) + " code " + std::to_string(code) + "\n";
    std::string got;
    vx_test::eventually([&] { return (got = status_text()) == want; }, std::chrono::milliseconds(ms),
                        std::chrono::milliseconds(100));
    return got;
  }

  std::string step_error(const ptree& r) const { return r.get<std::string>("error", "") + "\n" + ks.log(); }

  // A handshake step that must end with the link ready.
  void handshake_ready(const std::string& json) {
    const ptree r = ks.step(json);
    ASSERT_TRUE(r.get<bool>("ok", false)) << step_error(r);
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << step_error(r);
  }

  // The next agent command on the current connection: its word, "" on a
  // timeout or a closed connection.
  std::string next_word(int timeout_s = 20) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(timeout_s) + "}");
    return r.get<std::string>("line.word", "");
  }
  // Reads agent commands up to and including one with that word; the words
  // read, in order.
  std::vector<std::string> words_until(const std::string& last) {
    std::vector<std::string> words;
    for (int i = 0; i < 50; ++i) {
      words.push_back(next_word());
      if (words.back() == last || words.back().empty()) break;
    }
    return words;
  }
  // The next agent command as its word and parameters joined by blanks; ""
  // on a timeout or a closed connection.
  std::string next_command(int timeout_s = 20) {
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(timeout_s) + "}");
    const boost::optional<const ptree&> line = r.get_child_optional("line");
    if (!line) return "";
    std::string text = line->get<std::string>("word", "");
    for (const std::string& p : vx_test::ks_strings(*line, "params")) text += " " + p;
    return text;
  }
  // Reads agent commands until every text of lasts has come; the requests
  // among them (GET words), in order.
  std::vector<std::string> requests_until(std::vector<std::string> lasts) {
    std::vector<std::string> requests;
    for (int i = 0; i < 50 && !lasts.empty(); ++i) {
      const std::string text = next_command();
      if (text.empty()) break;
      if (text.compare(0, 3, "GET") == 0) requests.push_back(text);
      lasts.erase(std::remove(lasts.begin(), lasts.end(), text), lasts.end());
    }
    return requests;
  }
  // The words of every agent command the double got on one connection.
  std::vector<std::string> words_of(int conn) const {
    std::vector<std::string> words;
    for (const ptree& line : ks.lines)
      if (line.get<int>("conn", 0) == conn) words.push_back(line.get<std::string>("word", ""));
    return words;
  }
  // Every error the double found in the agent's commands.
  std::string line_errors() const {
    std::string out;
    for (const ptree& line : ks.lines)
      for (const std::string& e : vx_test::ks_strings(line, "errors"))
        out += line.get<std::string>("text", "") + ": " + e + "\n";
    return out;
  }

  // The parameters of the last agent command with that word.
  std::vector<std::string> last_params(const std::string& word) const {
    std::vector<std::string> params;
    for (const ptree& line : ks.lines)
      if (line.get<std::string>("word", "") == word) params = vx_test::ks_strings(line, "params");
    return params;
  }

  // The string archived under name in the agent's cache.
  std::string cache_entry(const std::string& name) {
    core_test::fake_agent_t fake;
    boost::intrusive_ptr<cache_t> cache(cache_t::create(fake, dir / "state", false));
    config_t config;
    cache->configure(config);
    std::string text;
    cache_load_archived(*cache, name, text);
    return text;
  }

  vx_test::temp_dir_t dir{"vexil_ks_agent_"};
  vx_test::ks_double_t ks;
};

std::vector<std::string> cp_only(const std::vector<std::string>& words, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const std::string& w : words)
    if (std::find(keep.begin(), keep.end(), w) != keep.end()) out.push_back(w);
  return out;
}

// First start without credentials: registration under the kept newbie id;
// the granted account logs in after a restart; the granted password shows
// nowhere in the debug log, raw or quoted.
TEST_F(ConnectorProgram, NewbieRegistersAndLogsInAfterRestart) {
  const std::string password = "granted pw%1";
  {
    cp_agent_t agent;
    ASSERT_TRUE(start(agent));
    handshake_ready(R"({"do": "handshake", "gotit": ["OK"], "timeout": 30,
                        "register": {"id": "agent-one", "password": )" + vx_test::ks_json(password) + "}}");
    EXPECT_EQ("OFFLINEDONE", next_word());
    EXPECT_EQ(0, agent.terminate());
  }
  EXPECT_NE(std::string::npos, log_text().find("Agent starting in newbie mode")) << log_text();
  const std::string newbie_id = cache_entry("newbie-id");
  ASSERT_EQ(36u, newbie_id.size());
  bool newbie_seen = false;
  for (const ptree& line : ks.lines)
    if (line.get<std::string>("word") == "NEWBIE") {
      newbie_seen = true;
      EXPECT_EQ(newbie_id, vx_test::ks_strings(line, "params").at(2));
    }
  EXPECT_TRUE(newbie_seen);
  EXPECT_EQ("agent-one", core_test::stored_credentials(dir / "state").first);

  // The double checks the LOGIN's id and the HMAC of the granted password.
  {
    cp_agent_t agent;
    ASSERT_TRUE(start(agent));
    handshake_ready(R"({"do": "handshake", "timeout": 30, "accounts": {"agent-one": )" + vx_test::ks_json(password) +
                    "}}");
    EXPECT_EQ("OFFLINEDONE", next_word());
    EXPECT_EQ(0, agent.terminate());
  }
  EXPECT_EQ(1, static_cast<int>(cp_only(words_of(2), {"LOGIN"}).size()));
  EXPECT_TRUE(cp_only(words_of(2), {"NEWBIE"}).empty());
  EXPECT_EQ(newbie_id, cache_entry("newbie-id"));

  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("DEBUG")) << "the log is not at debug level";
  for (const std::string& form : {password, std::string("granted%Spw%P1")})
    EXPECT_EQ(std::string::npos, log.find(form)) << form;
  EXPECT_EQ("", line_errors());
}

// Credentials entered with -p log in the same way; after login the agent
// reports the end of its offline queue, asks its requests one per answer
// and reports its installation once; the server's notices bring the
// requests again, and an unknown word a violation and a new connection.
TEST_F(ConnectorProgram, LoginRequestsAndServerNotices) {
  enter_credentials("agent-7", "entered-secret");
  cp_agent_t agent;
  ASSERT_TRUE(start(agent));
  handshake_ready(R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"}})");
  EXPECT_EQ("OFFLINEDONE", next_word());
  EXPECT_EQ(std::vector<std::string>{""}, last_params("OFFLINEDONE")) << "OFFLINEDONE %Z";
  // The client's own requests in their order and, once, the data holder's
  // request for every application of the metaconfig; the holder's may come
  // between the client's, one request per answer all the same (the double
  // reports an overlap).
  std::vector<std::string> login = requests_until({"GETMYSCHEDULE", "GETCONFIG 5"});
  EXPECT_EQ(1, std::count(login.begin(), login.end(), "GETCONFIG 5"));
  login.erase(std::remove(login.begin(), login.end(), "GETCONFIG 5"), login.end());
  EXPECT_EQ((std::vector<std::string>{"GETRIGHTS", "GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE"}), login);

  ks.step(R"({"do": "send", "text": "CONFIGCHANGED 5"})");
  EXPECT_EQ(std::vector<std::string>{"GETCONFIG 5"}, requests_until({"GETCONFIG 5"}));

  ks.step(R"({"do": "send", "text": "PGROUPCHANGED"})");
  EXPECT_EQ((std::vector<std::string>{"GETRIGHTS", "GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE"}),
            requests_until({"GETMYSCHEDULE"}));

  ks.step(R"({"do": "send", "text": "NOSUCHWORD 1 2"})");
  EXPECT_EQ("VIOLATION", words_until("VIOLATION").back());
  const ptree r = ks.step(R"({"do": "wait_closed", "timeout": 20})");
  EXPECT_TRUE(r.get<bool>("ok", false)) << step_error(r);
  handshake_ready(R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"}})");
  EXPECT_EQ("OFFLINEDONE", next_word());
  EXPECT_EQ(0, agent.terminate());

  const std::vector<std::string> on_first = words_of(1);
  EXPECT_EQ(1, std::count(on_first.begin(), on_first.end(), "INSTALLED"));
  EXPECT_EQ(2, std::count(on_first.begin(), on_first.end(), "GETMYSCHEDULE"));
  EXPECT_EQ(0, std::count(on_first.begin(), on_first.end(), "NEWBIE"));
  EXPECT_EQ("", line_errors());
}

// The pair a local component gets in each state of the link and of the
// server's data; every row starts the agent afresh on the cache the rows
// before it left.
TEST_F(ConnectorProgram, StatusSeenByLocalComponents) {
  enter_credentials("agent-7", "entered-secret");
  struct row_t {
    const char* name;
    std::vector<std::string> steps;  // run after the agent started
    unsigned state, code;
    bool newbie;
    std::string log_line;  // waited for after the pair
  };
  const std::string login = R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"}})";
  // A known expiry, once stored, keeps the next start from dropping the cache.
  const std::string expiry_stored = "Store \"" + (dir / "state/expiration") + "\"";
  const std::vector<row_t> rows = {
      // Nothing cached yet.
      {"listener off", {}, 3, 1, false, ""},
      // The rights are held back, so the server's data are still missing.
      {"connected, data pending", {R"({"do": "hold", "word": "GETRIGHTS"})", login}, 3, 6, false, ""},
      // The rights and every application's configuration received (and cached).
      {"connected, data ready", {login, R"({"do": "send", "text": "EXPIRATION 0"})"}, 2, 0, false, expiry_stored},
      {"listener off, data from the cache", {}, 2, 1, false, ""},
      {"authorization failed",
       {R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"},
            "authorize": ["goaway Authorization failed"]})"},
       4, 3, false, "Will reconnect in 3600 seconds."},
      {"bad signature", {R"({"do": "handshake", "timeout": 30, "signature": "bad"})"}, 4, 7, false, ""},
      {"registration wait", {R"({"do": "handshake", "timeout": 30, "gotit": ["wait"]})"}, 3, 0, true, ""},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.newbie) ::unlink((dir / "state/pwd").c_str());
    const bool listening = !row.steps.empty();
    if (!listening) ks.step(R"({"do": "listen", "state": "off"})");
    cp_agent_t agent;
    ASSERT_TRUE(start(agent));
    for (const std::string& s : row.steps) {
      const ptree r = ks.step(s);
      EXPECT_TRUE(r.get<bool>("ok", false)) << step_error(r);
    }
    if (!listening) { EXPECT_TRUE(wait_log("Connect error")); }
    const std::string want = "status: result 1 state " + std::to_string(row.state) + " code " +
                             std::to_string(row.code) + "\n";
    EXPECT_EQ(want, wait_status(row.state, row.code));
    if (!row.log_line.empty()) {
      EXPECT_TRUE(wait_log(row.log_line)) << row.log_line;
    }
    ks.step(R"({"do": "release"})");
    EXPECT_EQ(0, agent.terminate());
    if (!listening) ks.step(R"({"do": "listen", "state": "on"})");
    ks.step(R"({"do": "close"})");
  }
}

// A restart with another server key drops what the former server sent
// (rights and configurations); a restart with the same key keeps it.
TEST_F(ConnectorProgram, AnotherServerKeyDropsServerData) {
  enter_credentials("agent-7", "entered-secret");
  const std::string accounts = R"("accounts": {"agent-7": "entered-secret"})";
  {
    cp_agent_t agent;
    ASSERT_TRUE(start(agent));
    handshake_ready(R"({"do": "handshake", "timeout": 30, )" + accounts + "}");
    // A known expiry: a restart has no reason of its own to drop anything.
    ks.step(R"({"do": "send", "text": "EXPIRATION 0"})");
    EXPECT_TRUE(wait_log("Got expiration time"));
    EXPECT_EQ(0, agent.terminate());
  }
  const std::vector<std::string> planted = {"rights", "app5.conf", "keep.me"};
  auto plant = [&] {
    for (const std::string& name : planted) {
      vx_test::write_file(dir / ("state/" + name), "x");
      ASSERT_EQ(0, ::chown((dir / ("state/" + name)).c_str(), vx_test::nobody_uid, vx_test::nobody_gid));
    }
  };
  auto present = [&](const std::string& name) { return std::ifstream(dir / ("state/" + name)).good(); };

  // The server's answers would store the entries again: they are held
  // until the cache has been looked at, after the agent's first request.
  auto logged_in_with_rights_held = [&](cp_agent_t& agent) {
    ks.step(R"({"do": "hold", "word": "GETRIGHTS"})");
    ASSERT_TRUE(start(agent));
    handshake_ready(R"({"do": "handshake", "timeout": 30, )" + accounts + "}");
    EXPECT_EQ("OFFLINEDONE", next_word());
    EXPECT_EQ("GETRIGHTS", next_word());
  };
  auto release_and_stop = [&](cp_agent_t& agent) {
    ks.step(R"({"do": "release"})");
    EXPECT_EQ(0, agent.terminate());
  };

  plant();
  {
    cp_agent_t agent;
    logged_in_with_rights_held(agent);
    for (const std::string& name : planted) EXPECT_EQ("x", vx_test::read_file(dir / ("state/" + name))) << name;
    release_and_stop(agent);
  }

  const ptree key = ks.step(R"({"do": "key", "pair": 2})");
  const std::string second = key.get<std::string>("key_file", "");
  ASSERT_FALSE(second.empty());
  ::chmod(second.c_str(), 0644);
  cp_settings_t settings;
  settings.key_file = second;
  write_config(settings);
  {
    cp_agent_t agent;
    logged_in_with_rights_held(agent);
    EXPECT_FALSE(present("rights"));
    EXPECT_FALSE(present("app5.conf"));
    EXPECT_TRUE(present("keep.me"));
    release_and_stop(agent);
  }
}

// SIGHUP with compression turned off while logged in: the agent says STOP,
// and its answer on the next connection no longer offers compression.
TEST_F(ConnectorProgram, ReconfigurationWithoutCompression) {
  enter_credentials("agent-7", "entered-secret");
  const std::string handshake = R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"}})";
  cp_agent_t agent;
  ASSERT_TRUE(start(agent));
  ptree r = ks.step(handshake);
  ASSERT_EQ("ready", r.get<std::string>("phase", "")) << step_error(r);
  EXPECT_TRUE(r.get<bool>("compression", false));
  words_until("GETMYSCHEDULE");

  cp_settings_t settings;
  settings.compress = "no";
  write_config(settings);
  agent.signal(SIGHUP);
  EXPECT_EQ("STOP", cp_only(words_until("STOP"), {"STOP"}).at(0));
  r = ks.step(handshake);
  ASSERT_EQ("ready", r.get<std::string>("phase", "")) << step_error(r);
  EXPECT_FALSE(r.get<bool>("compression", true));
  EXPECT_EQ(0, agent.terminate());
  EXPECT_EQ("", line_errors());
}

// SIGTERM ends the agent with status 0 in every state of the link: a
// leftover timer or read would hold it.
TEST_F(ConnectorProgram, TerminationInEveryLinkState) {
  enter_credentials("agent-7", "entered-secret");
  const std::string login = R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"}})";
  struct row_t {
    const char* name;
    std::vector<std::string> steps;
    bool newbie;
    bool listening;
    const char* stop;  // "STOP" when the agent says it, "" when it must not
    bool settle;       // every first request answered before the signal
  };
  const std::vector<row_t> rows = {
      {"logged in", {login}, false, true, "STOP", true},
      // An answer pending: no STOP; the connection closes at the timer.
      {"reply held", {R"({"do": "hold", "word": "GETRIGHTS"})", login, R"({"do": "expect", "word": "OFFLINEDONE"})",
                      R"({"do": "expect", "word": "GETRIGHTS"})"},
       false, true, "", false},
      {"silent double mid-handshake", {R"({"do": "handshake", "timeout": 30, "until": "protocol"})"}, false, true,
       nullptr, false},
      {"registration wait", {R"({"do": "handshake", "timeout": 30, "gotit": ["wait"]})"}, true, true, nullptr, false},
      {"server unreachable", {}, false, false, nullptr, false},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.newbie) ::unlink((dir / "state/pwd").c_str());
    if (!row.listening) ks.step(R"({"do": "listen", "state": "off"})");
    cp_agent_t agent;
    ASSERT_TRUE(start(agent));
    for (const std::string& s : row.steps) {
      const ptree r = ks.step(s);
      EXPECT_TRUE(r.get<bool>("ok", false)) << s << step_error(r);
    }
    if (row.settle) { EXPECT_EQ("GETMYSCHEDULE", words_until("GETMYSCHEDULE").back()); }
    if (!row.listening) { EXPECT_TRUE(wait_log("Connect error")); }
    const std::size_t before = ks.lines.size();
    agent.signal(SIGTERM);
    // The installation report may still come before the STOP.
    if (row.stop && *row.stop) {
      EXPECT_EQ("STOP", words_until("STOP").back());
    }
    EXPECT_EQ(0, agent.wait_exit(60000));
    if (row.stop && !*row.stop) {
      ks.step(R"({"do": "wait_closed", "timeout": 5})");
      for (std::size_t i = before; i < ks.lines.size(); ++i) {
        EXPECT_NE("STOP", ks.lines[i].get<std::string>("word"));
      }
    }
    ks.step(R"({"do": "release"})");
    if (!row.listening) ks.step(R"({"do": "listen", "state": "on"})");
    ks.step(R"({"do": "close"})");
  }
}

// The double's standalone mode, as the demo uses it: an unknown agent is
// registered and logs in with the granted account after a restart; an
// account it never granted is refused.
TEST_F(ConnectorProgram, StandaloneServerRegistersAndChecksLogins) {
  ::mkdir((dir / "serve").c_str(), 0755);
  cp_standalone_t server;
  ASSERT_TRUE(server.start(dir / "serve")) << vx_test::read_file(dir / "serve/stderr.log");
  ::chmod(server.key_file.c_str(), 0644);
  cp_settings_t settings;
  settings.key_file = server.key_file;
  settings.port = server.port;
  write_config(settings);
  for (std::size_t run = 1; run <= 2; ++run) {
    cp_agent_t agent;
    ASSERT_TRUE(start(agent));
    EXPECT_TRUE(server.wait_events("logged in", run)) << vx_test::read_file(server.log_path);
    // Connected, with the rights and configurations the server answered.
    EXPECT_EQ("status: result 1 state 2 code 0\n", wait_status(2, 0));
    EXPECT_EQ(0, agent.terminate());
  }
  const std::vector<ptree> registered = server.events("registered");
  ASSERT_EQ(1u, registered.size()) << vx_test::read_file(server.log_path);
  const std::string id = registered[0].get<std::string>("id");
  for (const ptree& login : server.events("logged in")) EXPECT_EQ(id, login.get<std::string>("id"));
  EXPECT_EQ(id, core_test::stored_credentials(dir / "state").first);

  enter_credentials("agent-unknown", "guessed");
  cp_agent_t agent;
  ASSERT_TRUE(start(agent));
  EXPECT_TRUE(server.wait_events("refused", 1)) << vx_test::read_file(server.log_path);
  EXPECT_EQ("status: result 1 state 4 code 3\n", wait_status(4, 3));
  EXPECT_EQ(0, agent.terminate());
}

}  // namespace connector_program_test

namespace connector_program_test {

// -e exports one application's configuration: the agent logs in with its
// stored account, sends SAVECONFIG with the application's id and the merged
// configuration of its components, and exits 0 once CONFIGACCEPTED came. A
// refused login, a server that never answers and an agent with no account
// each end it with status 1 and the reason, within the bounded wait.
TEST_F(ConnectorProgram, ExportSendsTheConfigurationUntilAccepted) {
  enter_credentials("agent-7", "entered-secret");
  vx_test::write_file(dir / "amc/filter.amc",
                      "Application \"Content filter\" Id 5\n    ConfFile " + (dir / "filter.conf") +
                          "\n    Components\n        filterd Main\n    EndComponents\nEndApplication\n");
  vx_test::write_file(dir / "filter.conf", "[Main]\nKey = two words\n");
  for (const char* f : {"amc/filter.amc", "filter.conf"}) ::chmod((dir / f).c_str(), 0644);
  const std::string login = R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"}})";
  struct row_t {
    const char* name;
    std::vector<std::string> steps;  // run after the agent started
    bool no_account;
    int status;
    const char* failure;  // "" when the export succeeds
    bool sent;            // SAVECONFIG reached the server
  };
  const std::vector<row_t> rows = {
      {"accepted", {login}, false, 0, "", true},
      {"login refused",
       {R"({"do": "handshake", "timeout": 30, "accounts": {"agent-7": "entered-secret"},
            "authorize": ["goaway Authorization failed"]})"},
       false, 1, "connection wasn't established", false},
      {"no answer", {R"({"do": "hold", "word": "SAVECONFIG"})", login}, false, 1, "timeout", true},
      {"no account", {}, true, 1, "Cannot read id and password, config export is impossible in newbie mode",
       false},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.no_account) ::unlink((dir / "state/pwd").c_str());
    ::unlink((dir / "state/agent.log").c_str());
    const std::size_t before = ks.lines.size();
    const std::string out = dir / (std::string("export-") + std::to_string(&row - &rows[0]) + ".out");
    cp_agent_t agent;
    ASSERT_TRUE(agent.start({"-c", dir / "agent.conf", "-e", "Content filter"}, dir / "etc", out));
    for (const std::string& s : row.steps) {
      const ptree r = ks.step(s);
      EXPECT_TRUE(r.get<bool>("ok", false)) << s << step_error(r);
    }
    // The export's wait is bounded by its count of ten polls: a server that
    // never answers ends it with the reason "timeout" below, however slow
    // the machine (a limit on the time it took would only measure the load).
    EXPECT_EQ(row.status, agent.wait_exit(60000)) << vx_test::read_file(out);
    const std::string log = vx_test::read_file(out);
    // Without an account the subsystems do not start, and the export never begins.
    EXPECT_EQ(!row.no_account, log.find("[Agent] Will export Content filter config to KS server.") != std::string::npos)
        << log;
    const std::string failed = "[Main] Operation failed: ";
    if (*row.failure) {
      // Without an account the connector's refusal is logged as it starts.
      EXPECT_NE(std::string::npos, log.find(failed)) << log;
      EXPECT_NE(std::string::npos, log.find(row.failure)) << log;
    } else {
      EXPECT_EQ(std::string::npos, log.find(failed)) << log;
    }
    ks.step(R"({"do": "status"})");  // collects the lines decoded until now
    std::vector<std::vector<std::string>> sent;
    for (std::size_t i = before; i < ks.lines.size(); ++i)
      if (ks.lines[i].get<std::string>("word", "") == "SAVECONFIG") sent.push_back(vx_test::ks_strings(ks.lines[i], "params"));
    if (row.sent) {
      EXPECT_EQ((std::vector<std::vector<std::string>>{{"5", "Main/Key", "two words"}}), sent);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (!row.steps.empty()) {
      ks.step(R"({"do": "release"})");
      ks.step(R"({"do": "close"})");
    }
  }
  EXPECT_EQ("", line_errors());
}

}  // namespace connector_program_test
