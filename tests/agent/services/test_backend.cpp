// What the reporting backend makes of runs, infections, statistics and
// stored configurations, in KS and standalone mode, against recording
// stand-ins of the message queue, the protocol client and the cache.
#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/cache.h"
#include "agent/interfaces/http_stat_mgr.h"
#include "agent/interfaces/msg_queue.h"
#include "agent/interfaces/backend.h"
#include "net2/proto/a2s_client.h"
#include "tests/agent/services/services_fakes.h"
#include "tests/support/log_capture.h"

namespace backend_test {

using namespace services_test;

// Each report goes through add as one line of text, and add's result becomes the method's, so a
// refusal travels back to the backend the same way as an acceptance.
class be_queue_t : public msg_queue_t {
 public:
  void configure(config_t&) override {}
  bool empty() override { return true; }
  bool job_executed(bool, const std::string&, const std::string&) override { return true; }
  bool begin(const std::string& uuid, d_uint32_t app, const std::string& user, d_uint32_t engine,
             d_uint32_t records) override {
    return add("BEGIN " + uuid + " " + std::to_string(app) + " " + user + " " + std::to_string(engine) + " " +
               std::to_string(records));
  }
  // An accepted call leaves a line such as "END u1 5 0": the run, the application and the code.
  bool end(const std::string& uuid, d_uint32_t app, d_uint32_t code) override {
    return add("END " + uuid + " " + std::to_string(app) + " " + std::to_string(code));
  }
  bool save_config(d_uint32_t id, const app_config_t&) override { return add("SAVECONFIG " + std::to_string(id)); }
  bool virus(const std::string& uuid, d_uint32_t app, d_uint32_t kind, d_uint32_t type, d_uint32_t treatment,
             const std::string& infection, const std::string& object, const std::string& extra,
             const std::string& user) override {
    return add({virus_line(uuid, app, virus_record_t{kind, type, treatment, infection, object, extra}, user)});
  }
  // One request's records, all or none, as the real queue takes them.
  bool viruses(const std::string& uuid, d_uint32_t app, const std::string& user,
               const std::vector<virus_record_t>& records) override {
    // The lines are gathered first and handed over in a single add, because add refuses or keeps a
    // whole list; one add per record could leave half a request recorded.
    std::vector<std::string> lines;
    for (const virus_record_t& r : records) lines.push_back(virus_line(uuid, app, r, user));
    return add(lines);
  }
  // Shared by virus and viruses, so a record reads the same whichever way it came. The three
  // numbers after the application are the object code, the infection type and the result flags.
  static std::string virus_line(const std::string& uuid, d_uint32_t app, const virus_record_t& r,
                                const std::string& user) {
    return "VIRUS " + uuid + " " + std::to_string(app) + " " + std::to_string(r.object_code) + " " +
           std::to_string(r.infection_type) + " " + std::to_string(r.result_flags) + " " + r.infection + " " +
           r.object + " " + r.object_info + " " + user;
  }
  bool statistics(const std::string& text) override { return add("STATISTICS " + text); }
  // Reports whose text contains refuse_word are not taken (nor recorded),
  // nor are the others given with them.
  bool add(const std::vector<std::string>& lines) {
    // Held over both the check and the insertion, so lines of two callers cannot mix.
    std::lock_guard<std::mutex> lock(mutex);
    // All lines are checked before the first is inserted; that order makes a refusal leave reports
    // untouched. The empty word needs its own test, because find with an empty string matches at
    // position 0 and would refuse everything.
    for (const std::string& s : lines)
      if (!refuse_word.empty() && s.find(refuse_word) != std::string::npos) return false;
    reports.insert(reports.end(), lines.begin(), lines.end());
    return true;
  }
  bool add(const std::string& s) { return add(std::vector<std::string>{s}); }
  // Empty refuses nothing. Matching is by substring anywhere in the line, so both a report kind
  // such as "BEGIN" and an infection name such as "EICAR" can be picked.
  std::string refuse_word;
  std::mutex mutex;
  std::vector<std::string> reports;
};

// Joins the buffers of the queued requests in list order, which gives the bytes as one string
// whatever pieces the command was built from.
std::string be_wire_of(const net2::request_queue& q) {
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  return s;
}

// Keeps the first word and the fields after the time stamp of each command.
class be_client_t : public net2::proto::a2s::client_iface {
 public:
  void process_async_cmd(const net2::proto::a2s::async_cmd_ptr& cmd) override {
    std::string line = be_wire_of(cmd->build());
    // Drops the two characters that end the command, so the expected texts can be written without
    // them.
    line = line.substr(0, line.size() - 2);
    // The time stamp differs from run to run and would make the text impossible to compare. The
    // search starts at 7, just past "CSTART ", and finds the space after the stamp: "CSTART 1234
    // 10 4 5 root cmd" becomes "CSTART 10 4 5 root cmd".
    if (line.compare(0, 7, "CSTART ") == 0) line = "CSTART" + line.substr(line.find(' ', 7));
    sent.push_back(line);
  }
  std::vector<std::string> sent;
};

class be_connector_t : public fake_connector_t {
 public:
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return proto; }
  // The same client is returned by each client() call, so commands from several backend calls
  // gather in one list.
  boost::shared_ptr<be_client_t> proto = boost::make_shared<be_client_t>();
};

class be_cache_t : public cache_t {
 public:
  void configure(config_t&) override {}
  void drop_server_data() override {}
  void drop(const std::string&) override {}
  void load(const std::string&, std::string&) override {}
  // A later text under the same name replaces the earlier one.
  void store(const std::string& name, const std::string& text) override { stored[name] = text; }
  std::map<std::string, std::string> stored;
};

class be_stat_mgr_t : public http_stat_mgr_t {
 public:
  void configure(config_t&) override {}
  void add_infections(const std::vector<vexil::postd::ObjectInfoEx>& objects, const stat_source_t& source) override {
    // One entry per object even when several come in one call, so the test sees both the objects
    // and their order.
    for (const auto& o : objects) calls.push_back("infection " + o.infection + " from " + source.uuid);
  }
  void add_scanned(const stat_counters_t& counters, const stat_source_t& source) override {
    calls.push_back("scanned " + std::to_string(counters.scanned()) + " from " + source.uuid);
  }
  std::vector<std::string> calls;
};

// A backend with its neighbours. The members are destroyed in reverse order, so the backend goes
// before the fakes whose addresses the agent's holders were given.
struct be_rig_t {
  explicit be_rig_t(bool enterprise = true, bool with_bases = true) : agent(AGENT_MODE_DAEMON, enterprise) {
    agent.holder<msg_queue_t>().set(&queue);
    agent.holder<connector_t>().set(&connector);
    agent.holder<cache_t>().set(&cache);
    if (with_bases) agent.holder<bases_mgr_t>().set(&bases);
    // Set in standalone mode only; in KS mode the holder is left as the agent made it.
    if (!enterprise) agent.holder<http_stat_mgr_t>().set(&stats);
    // Created last, so the holders are filled whether the backend looks into them at creation or
    // at a later call.
    backend.reset(create_backend(agent));
  }
  fake_agent_t agent;
  be_queue_t queue;
  be_connector_t connector;
  be_cache_t cache;
  fake_bases_mgr_t bases;
  be_stat_mgr_t stats;
  boost::intrusive_ptr<backend_t> backend;
};

// The rows pin down how counters become fields. Counters 19, 20 and 25 are summed (1 + 2 + 3 = 6)
// for application 44 but leave 0 for 45. Counter 33 is divided by 1000 and rounded down, yet a
// value that is not zero gives at least 1: 999 gives 1, 1999 gives 1, 2000 gives 2. Counter 44 is
// the upper half of a 64-bit number whose lower half is 17: 1 * 4294967296 + 5 = 4294967301.
TEST(Backend, StatisticsLineFields) {
  struct case_t {
    int app;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counters;
    // An empty user is written as %Z and a space as %S, so the line keeps its number of fields
    // when split at spaces.
    std::string user;
    const char* line;
  } const cases[] = {
      {44, {{19, 1}, {20, 2}, {25, 3}, {33, 999}}, "", "U 44 0 0 0 0 0 0 0 0 6 0 0 0 1 %Z"},
      {45, {{19, 1}, {20, 2}, {25, 3}, {33, 999}}, "", "U 45 0 0 0 0 0 0 0 0 0 0 0 0 1 %Z"},
      {1, {{33, 1000}}, "u", "U 1 0 0 0 0 0 0 0 0 0 0 0 0 1 u"},
      {1, {{33, 1999}}, "u", "U 1 0 0 0 0 0 0 0 0 0 0 0 0 1 u"},
      {1, {{33, 2000}}, "u", "U 1 0 0 0 0 0 0 0 0 0 0 0 0 2 u"},
      {1, {{17, 5}, {44, 1}}, "a b", "U 1 0 0 0 0 0 0 0 0 0 0 0 4294967301 0 a%Sb"},
      {1, {{0, 7}, {1, 1}, {12, 1}, {16, 4294967295u}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {34, 34}, {21, 21}, {9, 9}},
       "u", "U 1 7 1 2 3 4 5 34 21 0 0 9 0 0 u"},
  };
  for (const auto& c : cases) {
    // Fresh for each row; counters that a row does not name print as 0.
    stat_counters_t counters;
    for (const auto& kv : c.counters) counters[kv.first] = kv.second;
    stat_source_t source;
    source.app_id = c.app;
    source.uuid = "U";
    source.user = c.user;
    EXPECT_EQ(c.line, statistics_line(counters, source));
  }
}

TEST(Backend, KsReportsRunsInfectionsAndConfigurations) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  be_rig_t rig;
  backend_t& b = *rig.backend;
  b.client_started(10, "u1", 5, "root", "cmd", true, 0);
  // These two starts pass false, so they send CSTART but ask for no BEGIN. Their last arguments, 2
  // and 9, both come out as 8 in the command.
  b.client_started(11, "u2", 7, "root", "cmd", false, 2);
  b.client_started(12, "u3", 7, "root", "cmd", false, 9);
  b.client_stopped(10, "u1", 5, 0, true);
  EXPECT_EQ(std::vector<std::string>({"BEGIN u1 5 root 0 0", "END u1 5 0"}), rig.queue.reports);
  EXPECT_EQ(std::vector<std::string>({"CSTART 10 4 5 root cmd", "CSTART 11 8 7 root cmd", "CSTART 12 8 7 root cmd",
                                      "CEND 10"}),
            rig.connector.proto->sent);

  rig.queue.reports.clear();
  // The expected flags join the treatment with a value that depends on the type: 8 with type 2
  // gives 10, with type 3 gives 11, with type 6 gives 9. Types 3 and 10 are reported as 4 and
  // logged as invalid, while type 4 itself is reported as 4 without a message. Kinds 7 and -1 both
  // become 4294967295, which is -1 as an unsigned 32-bit number.
  struct {
    int kind, type, treatment;
    const char* report;
    bool logged;
  } const objects[] = {
      {0, 0, 8, "VIRUS U 3 0 0 8 I O E u", false},   {1, 2, 8, "VIRUS U 3 1 2 10 I O E u", false},
      {3, 3, 8, "VIRUS U 3 3 4 11 I O E u", true},   {2, 6, 8, "VIRUS U 3 2 6 9 I O E u", false},
      {7, 10, 0, "VIRUS U 3 4294967295 4 1 I O E u", true}, {-1, 4, 0, "VIRUS U 3 4294967295 4 4 I O E u", false},
  };
  stat_source_t source;
  source.app_id = 3;
  source.uuid = "U";
  source.user = "u";
  for (const auto& o : objects) {
    vexil::postd::ObjectInfoEx info;
    info.kind = o.kind;
    info.type = o.type;
    info.treatment = o.treatment;
    info.infection = "I";
    info.object = "O";
    info.extra = "E";
    // Cleared for each object, so a message found below belongs to this report alone.
    log.clear();
    b.report_infections({info}, source);
    EXPECT_EQ(o.report, rig.queue.reports.back());
    // Checked in both directions: a valid type must not log the message either.
    EXPECT_EQ(o.logged, log.has(LL_ERROR, "Invalid infection type " + std::to_string(o.type))) << o.report;
  }

  app_config_t config;
  config["K"] = "v";
  b.save_config(12, config);
  EXPECT_EQ("SAVECONFIG 12", rig.queue.reports.back());
  // Asserted before the text is read, because operator[] on the map would insert an empty entry
  // for a missing name.
  ASSERT_EQ(1u, rig.cache.stored.count("12.conf"));
  // These words are part of the header that Boost's archives write, so the cached text is a
  // serialized archive.
  EXPECT_NE(std::string::npos, rig.cache.stored["12.conf"].find("serialization::archive"));

  // The check-only run has no bases manager.
  be_rig_t check(true, false);
  check.backend->client_started(1, "u", 5, "root", "c", true, 0);
  EXPECT_EQ("BEGIN u 5 root 0 0", check.queue.reports.back());
}

// What the queue does not take is reported back, so the request that
// carried it is not answered as taken; a mix counts as not taken. (The
// queue takes a report only once it is stored: a component hears back
// only then.)
TEST(Backend, KsReportsTheQueueRefusedAreNotTaken) {
  vexil::postd::ObjectInfoEx eicar, other;
  eicar.infection = "EICAR";
  other.infection = "Other";
  stat_source_t source;
  source.uuid = "U";
  // The first field serves both as the word the queue refuses and as the trace label. The "VIRUS"
  // row shows that refusing one kind of report leaves another kind taken.
  const struct {
    const char* refused;
    std::function<bool(backend_t&)> call;
    bool taken;
  } cases[] = {
      {"", [&](backend_t& b) { return b.report_infections({eicar, other}, source); }, true},
      {"EICAR", [&](backend_t& b) { return b.report_infections({eicar, other}, source); }, false},
      {"VIRUS", [&](backend_t& b) { return b.report_statistics(stat_counters_t(), source); }, true},
      {"STATISTICS", [&](backend_t& b) { return b.report_statistics(stat_counters_t(), source); }, false},
      {"BEGIN", [](backend_t& b) { return b.client_started(10, "u1", 5, "root", "cmd", true, 0); }, false},
      // No BEGIN asked for: nothing to refuse.
      {"BEGIN", [](backend_t& b) { return b.client_started(10, "u1", 5, "root", "cmd", false, 0); }, true},
      {"SAVECONFIG", [](backend_t& b) { return b.save_config(12, app_config_t()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    // Each case has its own rig, so neither the refuse word nor earlier reports carry over.
    be_rig_t rig;
    rig.queue.refuse_word = c.refused;
    EXPECT_EQ(c.taken, c.call(*rig.backend));
  }
  // A request's records go to the queue as one: refused, none of them is
  // queued.
  {
    be_rig_t rig;
    // The second record is the refused one: handed over one by one, the first would already stand
    // in the reports.
    rig.queue.refuse_word = "Other";
    EXPECT_FALSE(rig.backend->report_infections({eicar, other}, source));
    EXPECT_TRUE(rig.queue.reports.empty());
  }
  // A refused configuration is not stored as the one in force; the
  // process's start still goes out.
  be_rig_t rig;
  rig.queue.refuse_word = "SAVECONFIG";
  rig.backend->save_config(12, app_config_t());
  EXPECT_EQ(0u, rig.cache.stored.count("12.conf"));
  // Replaces the earlier word, so from here only lines containing BEGIN are refused.
  rig.queue.refuse_word = "BEGIN";
  rig.backend->client_started(10, "u1", 5, "root", "cmd", true, 0);
  EXPECT_EQ(std::vector<std::string>({"CSTART 10 4 5 root cmd"}), rig.connector.proto->sent);
  // The end of a run whose start was refused: the process's end goes out,
  // no END for a BEGIN the server never got.
  rig.backend->client_stopped(10, "u1", 5, 0, false);
  EXPECT_EQ(std::vector<std::string>({"CSTART 10 4 5 root cmd", "CEND 10"}), rig.connector.proto->sent);
  // "END u1 5 0" does not contain the word BEGIN, so the queue would have recorded it. The empty
  // list therefore means that the backend did not ask for an END.
  EXPECT_TRUE(rig.queue.reports.empty());
}

// The run identifier is the component's text; the line goes out raw.
TEST(Backend, StatisticsLineQuotesTheRunIdentifier) {
  stat_source_t source;
  source.app_id = 1;
  source.user = "u";
  for (const auto& c : {std::make_pair(std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                       std::string("0f8fad5b-d9cb-469f-a165-70867728950e")),
                        std::make_pair(std::string("a b\r\nEND"), std::string("a%Sb%LEND"))}) {
    source.uuid = c.first;
    const std::string line = statistics_line(stat_counters_t(), source);
    EXPECT_EQ(c.second + " 1 0 0 0 0 0 0 0 0 0 0 0 0 0 u", line);
  }
}

// Queue, connector and cache are set in this mode too, so their empty lists mean that the backend
// left them alone and not that it could not reach them.
TEST(Backend, StandaloneKeepsNoRunsAndStoresNothing) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  be_rig_t rig(false);
  rig.backend->client_started(10, "u1", 5, "root", "cmd", true, 0);
  rig.backend->client_stopped(10, "u1", 5, 0, true);
  rig.backend->save_config(12, app_config_t());
  EXPECT_TRUE(log.has(LL_ERROR, "Cannot save config in standalone mode, information will be lost"));
  EXPECT_TRUE(rig.queue.reports.empty());
  EXPECT_TRUE(rig.connector.proto->sent.empty());
  EXPECT_TRUE(rig.cache.stored.empty());
}

TEST(Backend, StandaloneHandsInfectionsAndCountersToTheStatistics) {
  be_rig_t rig(false);
  std::vector<vexil::postd::ObjectInfoEx> objects(2);
  objects[0].infection = "A";
  objects[1].infection = "B";
  stat_source_t source;
  source.uuid = "u1";
  rig.backend->report_infections(objects, source);
  stat_counters_t counters;
  counters[0] = 140;
  rig.backend->report_statistics(counters, source);
  // One call with two objects gives two entries, in the order of the vector, each with the run of
  // the source. Counter 0 alone, at 140, makes up the scanned number.
  EXPECT_EQ(std::vector<std::string>({"infection A from u1", "infection B from u1", "scanned 140 from u1"}),
            rig.stats.calls);
  EXPECT_TRUE(rig.queue.reports.empty());
}

}  // namespace backend_test
