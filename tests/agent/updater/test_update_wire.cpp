// The updater on the real protocol client against the KS server double: the
// server's announcement reaches the updater through the client's signal, the
// download goes out as ARQ_UPDATE, every SRS_UPDATE piece is acknowledged
// and the files end up checked in the download directory and the registry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/utils.h"
#include "agent/updater/updater_subsystem.h"
#include "net2/proto/client.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"

namespace update_wire_test {

namespace a2s = net2::proto::a2s;
typedef boost::property_tree::ptree ptree;

// A connector whose client is the real one of the test.
class uw_connector_t : public jobs_test::connector_double_t {
 public:
  // The connector is built before SetUp() creates the client, so it keeps a reference to the
  // fixture's pointer and not a copy, which would stay null.
  uw_connector_t(jobs_test::agent_double_t& agent, boost::shared_ptr<a2s::client>& client)
      : connector_double_t(agent), client_(client) {}
  boost::shared_ptr<a2s::client_iface> client() override { return client_; }

 private:
  boost::shared_ptr<a2s::client>& client_;
};

// The bytes the double serves for an announced file: its name and a line
// feed, repeated up to the size.
std::string uw_served(const std::string& name, std::size_t size) {
  // For example ("b", 3) gives "b\nb" and ("c", 5) gives "c\nc\nc", the last line cut where the
  // size ends.
  std::string s;
  while (s.size() < size) s += name + "\n";
  return s.substr(0, size);
}

// The double reports a body as hex digits, two for each byte, so "35" becomes the character 5. A
// line without a body gives an empty string.
std::string uw_body_text(const ptree& line) {
  std::string out;
  const std::string hex = line.get<std::string>("body", "");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class UpdateWire : public vx_test::temp_dir_test_t {
 protected:
  // Only the addresses of agent and client are of use here: client is still null and is filled in
  // SetUp().
  UpdateWire() : temp_dir_test_t("vexil_upd_wire_"), connector(agent, client) {}

  // The server double starts first, as connect() needs its port. The process manager, cache,
  // connector and settings are in the agent's holders before the updater is initialised, and the
  // login comes last.
  void SetUp() override {
    temp_dir_test_t::SetUp();
    ASSERT_TRUE(ks.start(dir)) << ks.log();
    codes.clear();
    finished.clear();
    ASSERT_EQ(0, ::mkdir(path("agent").c_str(), 0700));
    script = path("update.pl");
    vx_test::write_file(script, vx_test::read_file(VEXIL_TEST_SOURCE_DIR "/../testbed/update_script"));
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    options.script_path = script;
    options.ini_path = "/etc/vexil32.ini";
    options.lock_default = path("upd.lock");
    // The script's answer limit is not what these tests look at; the script
    // (a Python program) may need more than the 20 s on a loaded machine.
    options.answer_wait = std::chrono::seconds(120);
    agent.start();
    mgr.reset(process_mgr_t::create(agent));
    mgr->configure(config);
    mgr->started = true;
    agent.holder<process_mgr_t>().set(mgr.get());
    // The updater's download folder is the directory "cache" under this path, which dl_names()
    // lists.
    config.set("EnterpriseMode/CacheDir", "test", path("agent"));
    cache.reset(cache_t::create(agent, path("agent"), false));
    cache->configure(config);
    agent.holder<cache_t>().set(cache.get());
    agent.holder<connector_t>().set(&connector);
    amc.monitor_apps = true;  // the virus bases are managed
    agent.holder<amc_data_t>().set(&amc);
    client = a2s::client::create(agent.io, a2s::session_layer::default_settings(), 100000);
    // Connected before the first login, so that connect() cannot miss the result.
    client->on_connection_result.connect([this](a2s::connection_errors code, const char*) {
      std::lock_guard<std::mutex> g(mutex);
      codes.push_back(static_cast<int>(code));
      changed.notify_all();
    });

    updater.reset(new upd::updater_subsystem_t(agent, options));
    // Attached before init(), so that no finished run goes uncounted.
    updater->update_finished.connect([this](bool bases, bool ok) {
      std::lock_guard<std::mutex> g(mutex);
      finished.emplace_back(bases, ok);
      changed.notify_all();
    });
    updater->init();
    updater->configure(config);
    // The updater has to be up before the login, because an announcement reaches it through the
    // client's signal.
    ASSERT_TRUE(vx_test::eventually([&] { return updater->is_alive(); }, jobs_test::event_wait));
    connect();
  }

  // The updater goes first, while the client, the process manager and the io thread it works with
  // are still there. The client is disconnected early but released only after the agent has
  // stopped.
  void TearDown() override {
    if (updater) {
      updater->stop();
      updater.reset();
    }
    if (client) client->lower()->disconnect();
    ks.stop();
    mgr->stop();
    agent.stop();
    client.reset();
    mgr.reset();
    if (HasFailure()) std::cerr << "--- double's log\n" << ks.log();
    temp_dir_test_t::TearDown();
  }

  // Logs in on the plain channel and takes the initial requests.
  void connect() {
    // Also used to log in again after a lost connection, so nothing here may rely on this being
    // the first login.
    a2s::session_layer::connect_opts o;
    o.agent_id = "A1";
    o.agent_password = "pw one";
    o.host_name = "hostA";
    std::size_t before;
    {
      std::lock_guard<std::mutex> g(mutex);
      // Counted before the connection starts: codes from an earlier login remain in the list and
      // would satisfy the wait below at once.
      before = codes.size();
    }
    client->async_connect("tcp/127.0.0.1:" + std::to_string(ks.port), o);
    // Plays the server's half of the login, so it has to follow async_connect().
    const ptree r = ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}, "capabilities": "AGENT"})");
    ASSERT_EQ("ready", r.get<std::string>("phase", "")) << r.get<std::string>("error", "");
    {
      std::unique_lock<std::mutex> l(mutex);
      ASSERT_TRUE(changed.wait_for(l, std::chrono::seconds(20), [&] { return codes.size() > before; }));
      ASSERT_EQ(0, codes.back());
    }
    // The client sends these after each login. Taking them here leaves the updater's commands as
    // the next thing a test reads.
    for (const char* w : {"OFFLINEDONE %Z", "GETRIGHTS", "GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE"})
      ASSERT_EQ(w, next());
  }

  // The bounds are generous: the update script is a Python program, slow
  // to start on a machine loaded by a parallel test run.
  ptree next_line(double timeout = 60) {
    // The call itself may take 30 s longer than the double's own timeout, 90000 ms for the default
    // of 60 s, so the double can still answer with its error text.
    const ptree r = ks.step(R"({"do": "expect", "timeout": )" + std::to_string(timeout) + "}",
                            static_cast<int>(timeout * 1000) + 30000);
    if (const boost::optional<const ptree&> line = r.get_child_optional("line")) return *line;
    ptree none;
    // Shaped like a real line, with a first field that next() cuts off, so a timeout shows up as
    // "<error>" in the failed comparison.
    none.put("text", "0 <" + r.get<std::string>("error", "") + ">");
    return none;
  }
  // "WORD params" as the double decoded it, with its findings.
  std::string next(double timeout = 60) {
    // The double's findings are appended after " !", so a command that has the right text but was
    // malformed still fails the comparison.
    const ptree line = next_line(timeout);
    std::string text = line.get<std::string>("text");
    for (const std::string& e : vx_test::ks_strings(line, "errors")) text += " !" + e;
    return text.substr(text.find(' ') + 1);
  }
  // The next agent command with this word, past any other.
  ptree next_of(const std::string& word) {
    for (int i = 0; i < 50; ++i) {
      const ptree line = next_line();
      // A line without a word, such as the one made up for a timeout, falls back to the wanted
      // word and ends the search; otherwise a silent agent would cost 50 timeouts.
      if (line.get<std::string>("word", word) == word) return line;
    }
    return ptree();
  }
  // Counts over the whole log, as there is no mark here; a test that waits for a new line compares
  // with a count taken before.
  std::size_t logged(int level, const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : logs.log.lines()) n += l.first == level && l.second == text;
    return n;
  }
  // Like the other helpers that return text, gives an empty string on success and the error
  // otherwise, so a failed assertion prints the cause.
  std::string expect_ack() {
    const ptree r = ks.step(R"({"do": "expect_ack", "timeout": 60})", 90000);
    if (r.get<std::string>("ok") == "true") return "";
    return r.get<std::string>("error", "") + ": " + r.get<std::string>("line.text", "");
  }
  // Sends the bytes of data from "from" up to but not including "to", as one piece.
  std::string send_srs(const std::string& data, std::size_t from, std::size_t to) {
    const ptree r = ks.step(R"({"do": "srs_update", "p1": "10-vxlbases", "data": )" + vx_test::ks_json(data) +
                            R"(, "from": )" + std::to_string(from) + R"(, "to": )" + std::to_string(to) + "}");
    return r.get<std::string>("ok") == "true" ? "" : r.get<std::string>("error", "");
  }
  // The sizes 2, 3 and 5 have to agree with those in announce(). An empty fault makes the double
  // serve the files right.
  std::string answer_downloads(const std::string& fault) {
    const std::string files = "[" + vx_test::ks_json(uw_served("a", 2)) + ", " + vx_test::ks_json(uw_served("b", 3)) +
                              ", " + vx_test::ks_json(uw_served("c", 5)) + "]";
    const ptree r = ks.step(R"({"do": "replies", "table": {"ARQ_UPDATE": {"files": )" + files +
                            R"(, "fault": )" + vx_test::ks_json(fault) + "}}}");
    return r.get<std::string>("ok") == "true" ? "" : r.get<std::string>("error", "");
  }
  std::string announce(int revision, int number) {
    const ptree r = ks.step(R"({"do": "snf_update", "product": "10-vxlbases", "revision": )" +
                            std::to_string(revision) + R"(, "number": )" + std::to_string(number) +
                            R"(, "files": [{"name": "a", "size": 2}, {"name": "b", "size": 3},
                                {"name": "c", "size": 5}]})");
    return r.get<std::string>("ok") == "true" ? "" : r.get<std::string>("error", "");
  }
  // Counts the finished runs since SetUp(), so a test with several runs has to pass a growing
  // number.
  bool wait_finished(std::size_t n) {
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, jobs_test::event_wait, [&] { return finished.size() >= n; });
  }
  std::vector<std::pair<bool, bool>> finished_runs() {
    std::lock_guard<std::mutex> g(mutex);
    return finished;
  }
  void download_in_pieces(const std::vector<std::size_t>& split);
  std::set<std::string> dl_names() {
    std::set<std::string> out;
    for (boost::filesystem::directory_iterator it(path("agent/cache")), end; it != end; ++it)
      out.insert(it->path().filename().string());
    return out;
  }

  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  boost::shared_ptr<a2s::client> client;
  // Refers to the client and agent members, so it stands after both.
  uw_connector_t connector;
  services_test::fake_amc_data_t amc;
  config_t config;
  upd::updater_options_t options;
  std::string script;
  boost::intrusive_ptr<process_mgr_t> mgr;
  boost::intrusive_ptr<cache_t> cache;
  boost::intrusive_ptr<upd::updater_subsystem_t> updater;
  vx_test::ks_double_t ks;
  // Guards both lists, codes and finished, which share one condition variable; each wait therefore
  // checks its own condition.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> codes;
  std::vector<std::pair<bool, bool>> finished;
};

// One download served in the given pieces.
void UpdateWire::download_in_pieces(const std::vector<std::size_t>& split) {
  // a is here as announced, b is here with other bytes, c is missing.
  put("agent/cache/a", uw_served("a", 2));
  put("agent/cache/b", "old");
  // The script asks for all three files, yet a is here as announced, so the request checked below
  // is 011.
  vx_test::write_file(script + ".json", R"({"answer": "a\nb\nc\ntimestamp", "check": true, "exit": 61})");
  ASSERT_EQ("", announce(5, 77));

  const ptree arq = next_line();
  EXPECT_EQ("ARQ_UPDATE", arq.get<std::string>("word")) << arq.get<std::string>("text");
  EXPECT_EQ((std::vector<std::string>{"10-vxlbases"}), vx_test::ks_strings(arq, "params"));
  EXPECT_EQ("5 77 011", uw_body_text(arq));

  // The body holds only the requested files in announced order: 3 bytes of b, then 5 of c.
  const std::string data = uw_served("b", 3) + uw_served("c", 5);
  std::size_t at = 0;
  // With 1, 4 and 3 the ranges are 0 to 1, 1 to 5 and 5 to 8, and the second one crosses from b
  // into c at byte 3. The pieces have to add up to 8, or the run would not finish. Each
  // acknowledgement is awaited before the next piece goes out.
  for (std::size_t n : split) {
    ASSERT_EQ("", send_srs(data, at, at + n));
    EXPECT_EQ("", expect_ack());
    at += n;
  }

  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ((std::vector<std::pair<bool, bool>>{{true, true}}), finished_runs());
  // This takes the very next command, so it also shows that nothing else was sent between the last
  // acknowledgement and the report.
  EXPECT_EQ("ANF_STATE 0 0 unix-freebsd-64 5 S 10-vxlbases", next());
  EXPECT_EQ(uw_served("b", 3), get(path("agent/cache/b")));
  EXPECT_EQ(uw_served("c", 5), get(path("agent/cache/c")));
  // The exact set also rules out temporary files left behind.
  EXPECT_EQ((std::set<std::string>{"a", "b", "c", "timestamp", "update.lst"}), dl_names());
  const std::string rec = vx_test::read_file(script + ".record.json");
  EXPECT_NE(std::string::npos, rec.find("\"files_ok\": true")) << rec;
  EXPECT_NE(std::string::npos, rec.find("\"stdin\": \"0a00\"")) << rec;
  std::string stored;
  // Read back from the cache and parsed, to show that the new revision was stored and not just
  // held in memory.
  cache->load(upd::registry_entry, stored);
  const std::vector<upd::product_descr_t> records = upd::registry_from_text(stored);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(5u, records[0].product.revision);
  EXPECT_EQ('S', records[0].product.state);
  // The record lists a as well, though it was not downloaded.
  ASSERT_EQ(3u, records[0].files.size());
  EXPECT_EQ("c", records[0].files[2].name);
  EXPECT_EQ(md5_hex(uw_served("c", 5)), records[0].files[2].digest);
}

TEST_F(UpdateWire, PiecesOfOneFourAndThreeBytesAreEachAcknowledged) { download_in_pieces({1, 4, 3}); }

TEST_F(UpdateWire, OnePieceGivesTheSameFiles) { download_in_pieces({8}); }

TEST_F(UpdateWire, ServerOrdersResetTheRegistryAndReportTheStates) {
  // Revision 5 is installed first.
  vx_test::write_file(script + ".json", R"({"exit": 0})");
  // The script asks for no file here, so the next command is the report and not an ARQ_UPDATE.
  ASSERT_EQ("", announce(5, 1));
  ASSERT_TRUE(wait_finished(1));
  EXPECT_EQ("ANF_STATE 0 0 unix-freebsd-64 5 S 10-vxlbases", next());
  struct order_t {
    const char* text;
    const char* report;
  } orders[] = {
      // An argument it does not know resets nothing but still reports.
      {"FORCEUPDATE x", "ANF_STATE 0 0 unix-freebsd-64 5 S 10-vxlbases"},
      {"WRONGBASES", "ANF_STATE 0 0 unix-freebsd-64 1 S 10-vxlbases"},
  };
  // The order matters: the first row expects revision 5 to be still there, and the second one
  // resets it to 1.
  for (const order_t& o : orders) {
    SCOPED_TRACE(o.text);
    const ptree r = ks.step(R"({"do": "send", "text": )" + vx_test::ks_json(o.text) + "}");
    ASSERT_EQ("true", r.get<std::string>("ok"));
    EXPECT_EQ(o.report, next());
  }
  // Stopped, the updater takes no further order.
  updater->stop();
  ASSERT_EQ("", announce(6, 1));
  // Half a second without a command is taken as silence. TearDown() will call stop() a second
  // time.
  EXPECT_FALSE(ks.step(R"({"do": "expect", "timeout": 0.5})").get_child_optional("line"));
}

TEST_F(UpdateWire, WrongBodiesFailTheRunAndTheNextRunSucceeds) {
  struct fault_t {
    const char* fault;
    bool drops_connection;
  } faults[] = {{"flip", false}, {"extra", false}, {"drop", true}};
  // A failed download does not signal update_finished, so this log line is what tells the test
  // that the run is over.
  const std::string failed = "[Updater] Entering state INACTIVE on event SRS_FAIL";
  // Each round ends with its revision installed, and the updater skips a revision it already has,
  // so the next round needs a higher one: 5, 6, 7.
  int revision = 5;
  std::size_t runs = 0;
  put("agent/cache/a", uw_served("a", 2));
  for (const fault_t& f : faults) {
    SCOPED_TRACE(f.fault);
    // The good run of the former round left the new b and c behind; both are put back to how they
    // were before it.
    put("agent/cache/b", "old");
    ::unlink(path("agent/cache/c").c_str());
    vx_test::write_file(script + ".json", R"({"answer": "b\nc", "exit": 0})");
    ASSERT_EQ("", answer_downloads(f.fault));
    // Taken before the announcement, since the same line is in the log from earlier rounds.
    const std::size_t failures = logged(LL_DEBUG2, failed);
    ASSERT_EQ("", announce(revision, 1));
    EXPECT_EQ(std::to_string(revision) + " 1 011", uw_body_text(next_of("ARQ_UPDATE")));
    ASSERT_TRUE(vx_test::eventually([&] { return logged(LL_DEBUG2, failed) > failures; }, jobs_test::event_wait));
    // Still the number of good runs so far: the failed one must not be signalled.
    EXPECT_EQ(runs, finished_runs().size());
    EXPECT_EQ("old", get(path("agent/cache/b")));
    EXPECT_NE(0, ::access(path("agent/cache/c").c_str(), F_OK));
    for (const std::string& name : dl_names()) EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
    // The dropped connection has to be replaced by a new login before the server can announce
    // again.
    if (f.drops_connection) connect();

    // The same revision again, served right.
    ASSERT_EQ("", answer_downloads(""));
    ASSERT_EQ("", announce(revision, 1));
    // Other commands, such as reports that no one has read yet, may come before the request and
    // are passed over.
    EXPECT_EQ(std::to_string(revision) + " 1 011", uw_body_text(next_of("ARQ_UPDATE")));
    ASSERT_TRUE(wait_finished(++runs));
    EXPECT_EQ(std::make_pair(true, true), finished_runs().back());
    EXPECT_EQ(uw_served("c", 5), get(path("agent/cache/c")));
    // The timestamp is there although this script did not ask for it.
    EXPECT_EQ((std::set<std::string>{"a", "b", "c", "timestamp", "update.lst"}), dl_names());
    ++revision;
  }
}

}  // namespace update_wire_test
