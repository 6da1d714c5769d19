// The data holder with the real metaconfig registry, cache and config file
// reader, a recording connector and backend, and three io_service workers:
// configurations and rights in KS and standalone mode, readiness, the
// missing-data report, export, the cache entries and the load after the
// first failed connection.
#include "agent/interfaces/data_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/core/app_config_serialization.h"
#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/core/file_reader.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/backend.h"
#include "kern/rights_serialization.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/agent/core/core_fakes.h"

namespace data_holder_test {

using vx_test::error_of;
// Checks how a data holder gathers configurations and rights, decides that it is ready, and passes
// data on to listeners, cache and backend. A dh_env_t builds the holder with its collaborators in
// one agent; its deliver methods emit connector signals on a worker and return after the holder's
// own signals have run, so expectations can follow directly. The recording doubles and dh_events_t
// are filled on worker threads and guard their lists with mutexes. Table-driven tests build a
// fresh environment for each case, many of them in both modes, and compare signals, log lines,
// stored entries and error texts.
typedef std::set<app_comp_id_t> dh_pairs_t;

struct dh_agent_t : core_test::io_agent_t {
  // The argument order differs from the base class: here ks comes before mode, while io_agent_t
  // takes mode first.
  dh_agent_t(boost::asio::io_service& io, bool ks, int mode) : io_agent_t(io, mode, ks) {}
};

// Records the configuration requests; the test fires its signals.
class dh_connector_t : public connector_t {
 public:
  void configure(config_t&) override {}
  void request_config(unsigned app_id) override {
    // Requests arrive on a worker thread while the test thread reads the list, hence the lock here
    // and in taken().
    std::lock_guard<std::mutex> l(m_);
    requested.push_back(app_id);
  }
  boost::shared_ptr<net2::proto::a2s::client_iface> client() override { return nullptr; }
  status_code status() override { return 0; }
  void deactivate() override {}
  void send_installed(const std::string&) override {}
  void send_virus_bases(const std::string&) override {}
  void send_base_status(const std::string&) override {}
  void send_agent_status(const std::string&) override {}
  // Returns a copy and leaves the list as it is, so a second call yields the earlier requests
  // again.
  std::vector<unsigned> taken() {
    std::lock_guard<std::mutex> l(m_);
    return requested;
  }

 private:
  std::mutex m_;
  std::vector<unsigned> requested;
};

// Records saved configurations; check_config re-reads the component's files
// as the standalone backend does.
class dh_backend_t : public backend_t {
 public:
  void configure(config_t&) override {}
  void check_config(int app_id, const std::string& component) override {
    try {
      // The reader is null in KS mode, where this call does nothing. In standalone mode the files
      // are read on the calling thread, before check_config returns.
      if (reader) reader->reread(static_cast<unsigned>(app_id), component);
    } catch (const std::exception&) {
      // A component the registry lacks: the holder answers for it.
    }
  }
  bool save_config(int app_id, const app_config_t& config) override {
    std::lock_guard<std::mutex> l(m_);
    // The configuration is recorded even when refuse is set, so taken() shows what was offered,
    // not what was accepted.
    saved.emplace_back(app_id, config);
    return !refuse;
  }
  bool report_infections(const std::vector<vexil::postd::ObjectInfoEx>&, const stat_source_t&) override { return true; }
  bool report_statistics(const stat_counters_t&, const stat_source_t&) override { return true; }
  bool client_started(int, const std::string&, int, const std::string&, const std::string&, bool, int) override {
    return true;
  }
  void client_stopped(int, const std::string&, int, int, bool) override {}
  std::vector<std::pair<int, app_config_t>> taken() {
    std::lock_guard<std::mutex> l(m_);
    return saved;
  }

  // Borrowed pointer: dh_env_t owns the reader and sets this in standalone mode.
  file_reader_t* reader = nullptr;
  // The message queue does not take the configurations.
  std::atomic<bool> refuse{false};

 private:
  std::mutex m_;
  std::vector<std::pair<int, app_config_t>> saved;
};

// The holder's signals as "ready", "rights" and "changed 7/maild ...".
class dh_events_t {
 public:
  // The slots capture this object and run on workers, so it must stay alive until those workers
  // have stopped.
  void attach(data_holder_t& h) {
    h.on_data_ready.connect([this] { add("ready"); });
    h.on_rights_changed.connect([this] { add("rights"); });
    h.on_configs_changed.connect([this](const dh_pairs_t& pairs) {
      std::string s = "changed";
      // The pairs come from a std::set, so the text has a fixed order and can be compared whole.
      // c_str() is needed because the component is a ci_string, a different type from std::string.
      for (const app_comp_id_t& p : pairs) s += " " + std::to_string(p.app_id) + "/" + p.component.c_str();
      add(s);
    });
  }
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    seen_.push_back(s);
  }
  // Hands over the lines seen so far and leaves the list empty, so a test can call it once to
  // discard earlier signals and again to see only new ones.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    out.swap(seen_);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> seen_;
};

// Sections decide which component gets a key: "Main/Key" of application 7 belongs to maild,
// "Notify/To" to notifier. The @DIR@ marks are replaced with the temporary directory before the
// text is written.
const char dh_apps_amc[] =
    "Application \"Mail daemon\" Id 7\n"
    "    ConfFile @DIR@/mail.conf\n"
    "    Components\n"
    "        maild       Main\n"
    "        notifier    Notify\n"
    "    EndComponents\n"
    "EndApplication\n"
    "Application Filter Id 12\n"
    "    ConfFile @DIR@/filter.conf\n"
    "    Components\n"
    "        filter      Filter\n"
    "    EndComponents\n"
    "EndApplication\n";

// Keys are written as "Section/Name", the form in which the holder's configurations are looked up.
app_config_t dh_config(std::initializer_list<std::pair<const char*, const char*>> entries) {
  app_config_t c;
  for (const auto& e : entries) c[e.first] = e.second;
  return c;
}

// One holder over the registry of applications 7 and 12, with a cache, a
// recording connector and backend in both modes and, in standalone mode,
// the config file reader.
class dh_env_t {
 public:
  // before_start runs when registry, cache, connector and backend exist but the holder does not.
  // Tests use it to fill the cache, extend the registry or connect listeners ahead of the holder's
  // own.
  explicit dh_env_t(bool ks, const std::function<void(dh_env_t&)>& before_start = nullptr,
                    int mode = AGENT_MODE_DAEMON)
      : agent(runner.io, ks, mode) {
    ::mkdir((dir / "amc").c_str(), 0700);
    ::mkdir((dir / "cache").c_str(), 0700);
    std::string amc = dh_apps_amc;
    // Each round replaces one five-character mark and searches again from the start; the loop ends
    // when none is left.
    for (std::size_t p; (p = amc.find("@DIR@")) != std::string::npos;) amc.replace(p, 5, dir.path());
    vx_test::write_file(dir / "amc/apps.amc", amc);
    // No file of application 7: in standalone mode it is skipped, and only
    // what the test delivers makes its entries.
    vx_test::write_file(dir / "filter.conf", "[Filter]\nLevel = 3\n");
    config_t empty;
    registry.reset(create_amc_data(agent, dir / "amc"));
    registry->configure(empty);
    agent.holder<amc_data_t>().set(registry.get());
    cache.reset(cache_t::create(agent, dir / "cache", false));
    cache->configure(empty);
    agent.holder<cache_t>().set(cache.get());
    conn.reset(new dh_connector_t);
    agent.holder<connector_t>().set(conn.get());
    backend.reset(new dh_backend_t);
    agent.holder<backend_t>().set(backend.get());
    // Without a reader in KS mode, filter.conf is not read there and application 12 stays without
    // a configuration until one is delivered.
    if (!ks) {
      reader.reset(create_file_reader(agent));
      agent.holder<file_reader_t>().set(reader.get());
      backend->reader = reader.get();
    }
    if (before_start) before_start(*this);
    holder.reset(data_holder_t::create(agent));
    agent.holder<data_holder_t>().set(holder.get());
    // The listeners are attached before init() and configure(), so signals raised during start-up
    // are recorded too; tests that do not want them call take() first.
    events.attach(*holder);
    holder->init();
    holder->configure(empty);
    holder->started = true;
    // The reader is configured after the holder has started, because it publishes what it finds
    // into the holder. In standalone mode Filter/Level is therefore "3" once the constructor
    // returns.
    if (reader) reader->configure(empty);
    drain();
  }
  // The workers are stopped before the members go, since handlers still running could use the
  // holder, the connector or the event list.
  ~dh_env_t() { runner.stop(); }

  // Fires a connector signal on a worker, as the connector does, and waits
  // for the holder's signals that it posted.
  void fire(const std::function<void()>& emit) {
    // The promise and emit are captured by reference; that holds because this function does not
    // return before the handler has set the promise.
    std::promise<void> done;
    runner.io.post([&] {
      emit();
      done.set_value();
    });
    done.get_future().wait();
    // The signals that emit caused were posted before done was set, so they are ahead of the
    // handlers that drain() posts now.
    drain();
  }
  void deliver(d_uint32_t app, const app_config_t& config) {
    dh_pairs_t pairs;
    // Every component of the application is named, even one whose section is absent from config.
    // For application 7 the set is 7/maild and 7/notifier.
    for (const ci_string& c : registry->components_of_app(app)) pairs.insert(app_comp_id_t{app, c});
    fire([&] { conn->on_new_config(pairs, config); });
  }
  void deliver_rights(std::initializer_list<std::pair<const unsigned long, unsigned long>> r) {
    rights_t rights;
    for (const auto& e : r) rights[e.first] = e.second;
    fire([&] { conn->on_new_rights(rights); });
  }
  // Gives both applications a configuration and sets the rights, which together make the holder
  // ready in either mode.
  void deliver_all() {
    deliver(7, dh_config({{"Main/Key", "k"}, {"Notify/To", "t"}}));
    deliver(12, dh_config({{"Filter/Level", "1"}}));
    deliver_rights({{5, 1}});
  }
  // Returns once every handler posted before it has finished: all three
  // workers meet in it.
  void drain() {
    struct meet_t {
      std::mutex m;
      std::condition_variable cv;
      int in = 0;
    };
    // Shared ownership is needed: a worker may still be leaving its handler and releasing the
    // mutex when the waiting thread has already returned.
    auto meet = std::make_shared<meet_t>();
    std::vector<std::future<void>> left;
    // Three must equal the number of workers in runner. With fewer workers the handlers would wait
    // for each other for ever; with more, one could still be busy with earlier work.
    for (int i = 0; i < 3; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      left.push_back(p->get_future());
      runner.io.post([meet, p] {
        std::unique_lock<std::mutex> l(meet->m);
        ++meet->in;
        meet->cv.notify_all();
        // A worker blocked here cannot take a second of these handlers, so the count reaches 3
        // only when each worker has finished what it was doing before.
        meet->cv.wait(l, [&] { return meet->in >= 3; });
        p->set_value();
      });
    }
    for (auto& f : left) f.wait();
  }
  std::string value(d_uint32_t app, const char* component, const char* key) {
    const auto v = holder->get_config(app, component)->find(key);
    return v ? *v : std::string("<none>");
  }
  std::vector<std::string> cache_files() {
    std::vector<std::string> out;
    for (boost::filesystem::directory_iterator it(dir / "cache"), end; it != end; ++it)
      out.push_back(it->path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of declaration matters: agent is built from runner.io, so runner must precede it,
  // and dir is removed after everything that uses its files is gone.
  vx_test::temp_dir_t dir{"vexil_holder_"};
  net2_test::io_runner_t runner{3};
  dh_agent_t agent;
  boost::intrusive_ptr<amc_data_t> registry;
  boost::intrusive_ptr<cache_t> cache;
  boost::intrusive_ptr<dh_connector_t> conn;
  boost::intrusive_ptr<dh_backend_t> backend;
  boost::intrusive_ptr<file_reader_t> reader;
  boost::intrusive_ptr<data_holder_t> holder;
  dh_events_t events;
};

typedef std::vector<std::string> dh_lines_t;

// The texts of the captured messages that begin with prefix.
dh_lines_t dh_logged(vx_test::capture_logger_t& log, const std::string& prefix) {
  dh_lines_t out;
  // The comparison respects letter case. "[Data holder]" and "[Data Holder]" are both logged, so
  // the shorter prefix "[Data" is used where no message of either form may appear.
  for (const std::string& t : log.texts())
    if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
  return out;
}

// The check receives the mode because one case runs in both and often expects different results.
struct dh_case_t {
  const char* name;
  std::function<void(dh_env_t&, bool ks, vx_test::capture_logger_t&)> check;
};

TEST(DataHolder, behaves_as_each_mode_requires) {
  const std::vector<dh_case_t> cases = {
      {"standalone skips applications 7, 46, 61, 62, 101 and 107",
       [](dh_env_t& e, bool ks, vx_test::capture_logger_t& log) {
         // Nothing has been delivered yet. KS mode lacks all three components; standalone mode
         // skips application 7 and has read application 12 from filter.conf, so it reports none.
         e.holder->report_missing();
         EXPECT_EQ(ks ? dh_lines_t{"[Data holder] Have no configs for apps: 7/maild 7/notifier 12/filter "}
                      : dh_lines_t{},
                   dh_logged(log, "[Data holder] Have no"));
         e.deliver(12, dh_config({{"Filter/Level", "1"}}));
         e.deliver_rights({{5, 1}});
         // In KS mode application 7 is still missing and keeps the holder from being ready.
         EXPECT_EQ(!ks, e.holder->ready());
       }},
      {"equal up to the letter case of keys is no change; a value's case is",
       [](dh_env_t& e, bool ks, vx_test::capture_logger_t& log) {
         e.deliver(7, dh_config({{"Main/Key", "v"}, {"Notify/To", "t"}}));
         e.events.take();
         log.clear();
         e.deliver(7, dh_config({{"MAIN/KEY", "v"}, {"notify/to", "t"}}));
         EXPECT_EQ(dh_lines_t{}, dh_logged(log, "[Data holder] Set config"));
         EXPECT_EQ(dh_lines_t{}, e.events.take());
         // Only maild's value differs, so the notifier must not appear in the log or the signal.
         // Standalone mode logs and keeps the new value but is expected to send no change signal
         // here.
         e.deliver(7, dh_config({{"Main/Key", "V"}, {"Notify/To", "t"}}));
         EXPECT_EQ(dh_lines_t{"[Data holder] Set config for 7/maild"}, dh_logged(log, "[Data holder] Set config"));
         EXPECT_EQ(ks ? dh_lines_t{"changed 7/maild"} : dh_lines_t{}, e.events.take());
         // The component name and the key are both looked up without regard to letter case.
         EXPECT_EQ("V", e.value(7, "MAILD", "main/key"));
       }},
      {"a configuration for a skipped application creates its entries",
       [](dh_env_t& e, bool, vx_test::capture_logger_t&) {
         e.deliver(7, dh_config({{"Main/Key", "k"}, {"Notify/To", "t"}}));
         EXPECT_EQ("k", e.value(7, "maild", "Main/Key"));
         // The delivered configuration is split by section, so maild does not see the notifier's
         // key.
         EXPECT_EQ("<none>", e.value(7, "maild", "Notify/To"));
         EXPECT_EQ("t", e.value(7, "notifier", "Notify/To"));
       }},
      {"application 46 without a configuration",
       [](dh_env_t& e, bool ks, vx_test::capture_logger_t& log) {
         EXPECT_EQ("No config for app 46 and comp \"monitor\"", error_of([&] { e.holder->get_config(46, "monitor"); }));
         const std::string attention = "[Data holder] ATTENTION! Monitor is configured for KS mode while agent is not.";
         EXPECT_EQ(!ks, log.has(LL_ERROR, attention));
       }},
      {"ready twice in a row is announced once",
       [](dh_env_t& e, bool, vx_test::capture_logger_t&) {
         e.deliver_all();
         EXPECT_TRUE(e.holder->ready());
         // Both further deliveries leave the holder ready, and neither may announce it again.
         e.deliver_rights({{5, 1}, {6, 1}});
         e.deliver(12, dh_config({{"Filter/Level", "2"}}));
         std::size_t readies = 0;
         for (const std::string& s : e.events.take()) readies += s == "ready";
         EXPECT_EQ(1u, readies);
       }},
      {"a component stores its configuration",
       [](dh_env_t& e, bool ks, vx_test::capture_logger_t&) {
         e.deliver(7, dh_config({{"Main/Key", "k"}, {"Notify/To", "t"}}));
         e.events.take();
         // Holding the old pointer keeps its object alive, so the new one cannot get the same
         // address and the comparison below is meaningful.
         const boost::shared_ptr<app_config_t> before = e.holder->get_config(7, "notifier");
         e.holder->set_config(7, "maild", dh_config({{"MAIN/KEY", "stored"}, {"Main/New", "n"}}));
         e.drain();
         // In standalone mode set_config changes nothing: no signal, nothing saved, and the
         // delivered value stays.
         if (!ks) {
           EXPECT_EQ(dh_lines_t{}, e.events.take());
           EXPECT_TRUE(e.backend->taken().empty());
           EXPECT_EQ("k", e.value(7, "maild", "Main/Key"));
           return;
         }
         // Every component is told, the unchanged notifier too.
         EXPECT_EQ(dh_lines_t{"changed 7/maild 7/notifier"}, e.events.take());
         EXPECT_EQ("stored", e.value(7, "maild", "Main/Key"));
         EXPECT_EQ("n", e.value(7, "maild", "Main/New"));
         EXPECT_EQ("t", e.value(7, "notifier", "Notify/To"));
         EXPECT_NE(before, e.holder->get_config(7, "notifier"));
         const auto saved = e.backend->taken();
         ASSERT_EQ(1u, saved.size());
         EXPECT_EQ(7, saved[0].first);
         // The backend gets the whole application, not just maild's part. "MAIN/KEY" replaced the
         // value of "Main/Key", "Main/New" was added, and the notifier's "Notify/To" came along
         // unchanged.
         EXPECT_EQ(dh_config({{"Main/Key", "stored"}, {"Main/New", "n"}, {"Notify/To", "t"}}), saved[0].second);
       }},
      {"export needs every component with sections configured",
       [](dh_env_t& e, bool ks, vx_test::capture_logger_t&) {
         // Standalone mode made no entries for application 7.
         EXPECT_EQ(ks ? "app 7/maild has no config, export is impossible"
                      : "app 7 has no components with standalone config or it is completely empty",
                   error_of([&] { e.holder->check_export(7); }));
         // An application that the registry does not know gives the same error in both modes.
         EXPECT_EQ("app 99 has no components with standalone config or it is completely empty",
                   error_of([&] { e.holder->check_export(99); }));
         EXPECT_TRUE(e.backend->taken().empty());
         e.deliver(7, dh_config({{"Main/Key", "k"}, {"Notify/To", "t"}}));
         // Once the delivery has made entries for application 7, the export works in standalone
         // mode too, and both components go out as one configuration.
         e.holder->check_export(7);
         const auto saved = e.backend->taken();
         ASSERT_EQ(1u, saved.size());
         EXPECT_EQ(dh_config({{"Main/Key", "k"}, {"Notify/To", "t"}}), saved[0].second);
       }},
      {"a configuration the message queue did not take fails the store and the export",
       [](dh_env_t& e, bool ks, vx_test::capture_logger_t&) {
         if (!ks) return;  // standalone mode stores nothing for the server
         e.deliver(7, dh_config({{"Main/Key", "k"}, {"Notify/To", "t"}}));
         // The backend still records what it is offered but answers false, which the holder must
         // turn into an exception.
         e.backend->refuse = true;
         EXPECT_EQ("config of app 7 was not queued for the KS server",
                   error_of([&] { e.holder->set_config(7, "maild", dh_config({{"Main/Key", "stored"}})); }));
         EXPECT_EQ("config of app 7 was not queued for the KS server", error_of([&] { e.holder->check_export(7); }));
         // Not in force here either: merged with the next one, it would
         // have that refused too.
         EXPECT_EQ("k", e.value(7, "maild", "Main/Key"));
       }},
      {"clear forgets everything",
       [](dh_env_t& e, bool, vx_test::capture_logger_t&) {
         e.deliver_all();
         ASSERT_TRUE(e.holder->ready());
         e.events.take();
         e.fire([&] { e.conn->on_account_invalidated(); });
         EXPECT_EQ("No rights available", error_of([&] { e.holder->rights(); }));
         EXPECT_EQ("No config for app 12 and comp \"filter\"", error_of([&] { e.holder->get_config(12, "filter"); }));
         EXPECT_EQ("No config for app 7 and comp \"maild\"", error_of([&] { e.holder->get_config(7, "maild"); }));
         EXPECT_FALSE(e.holder->ready());
         // Clearing raises no signal of its own; listeners hear nothing until new data arrives.
         EXPECT_EQ(dh_lines_t{}, e.events.take());
         e.deliver_all();
         // Clearing leaves the holder usable: the same deliveries make it ready a second time.
         EXPECT_TRUE(e.holder->ready());
       }},
      {"the missing-data report",
       [](dh_env_t& e, bool ks, vx_test::capture_logger_t& log) {
         e.deliver(12, dh_config({{"Filter/Level", "1"}}));
         e.holder->report_missing();
         EXPECT_TRUE(log.has(LL_WARNING, "[Data Holder] Rights are not available"));
         EXPECT_EQ(ks ? dh_lines_t{"[Data holder] Have no configs for apps: 7/maild 7/notifier "} : dh_lines_t{},
                   dh_logged(log, "[Data holder] Have no"));
         // A component of the registry that asked without an entry counts.
         if (!ks) {
           // The failed request leaves an empty place for 7/notifier. It is now reported as
           // missing and keeps the holder from being ready, while 7/maild, for which nobody asked,
           // is not listed.
           EXPECT_THROW(e.holder->get_config(7, "notifier"), std::runtime_error);
           e.holder->report_missing();
           EXPECT_EQ(dh_lines_t{"[Data holder] Have no configs for apps: 7/notifier "},
                     dh_logged(log, "[Data holder] Have no"));
           e.deliver_rights({{5, 1}});
           EXPECT_FALSE(e.holder->ready());
         }
         // The configuration has no Notify section, yet the notifier counts as present afterwards
         // because deliver() names it among the pairs.
         e.deliver(7, dh_config({{"Main/Key", "k"}}));
         e.deliver_rights({{5, 1}});
         log.clear();
         e.holder->report_missing();
         EXPECT_EQ(dh_lines_t{}, dh_logged(log, "[Data"));
       }},
  };
  for (bool ks : {true, false}) {
    for (const dh_case_t& c : cases) {
      SCOPED_TRACE(std::string(ks ? "KS mode: " : "standalone: ") + c.name);
      // The capture is created before the environment, so it also records start-up messages and
      // outlives the holder that logs to it.
      vx_test::root_capture_t log;
      dh_env_t e(ks);
      // Start-up signals are dropped, so a case sees only what it causes itself.
      e.events.take();
      c.check(e, ks, log);
    }
  }
}

// A "vexil-monitor" component is given an empty configuration, which counts
// as present from the next readiness check on.
TEST(DataHolder, monitor_components_get_an_empty_configuration) {
  for (bool ks : {true, false}) {
    SCOPED_TRACE(ks ? "KS mode" : "standalone");
    dh_env_t e(ks, [](dh_env_t& env) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the registry is configured again and reads it.
      std::ofstream(env.dir / "amc/monitor.amc") << "Application Monitor Id 46\n"
                                                    "    ConfFile " << (env.dir / "monitor.conf") << "\n"
                                                    "    Components\n        vexil-monitor Monitor\n"
                                                    "    EndComponents\nEndApplication\n";
      config_t empty;
      env.registry->configure(empty);
    });
    e.deliver_all();
    // In KS mode the missing configuration of application 46 holds readiness back; standalone mode
    // skips that application and is ready already.
    EXPECT_EQ(!ks, e.holder->ready());
    e.holder->monitor_components();
    EXPECT_EQ(0u, e.holder->get_config(46, "VEXIL-MONITOR")->size());
    // A further delivery triggers the readiness check that takes the empty configuration into
    // account.
    e.deliver_rights({{5, 1}});
    EXPECT_TRUE(e.holder->ready());
  }
}

// Made-up pairs get the error but no entry: the map stays bounded and the
// holder stays ready.
TEST(DataHolder, requests_for_unknown_pairs_leave_the_holder_unchanged) {
  vx_test::root_capture_t log(LL_WARNING);
  dh_env_t e(true);
  e.deliver_all();
  ASSERT_TRUE(e.holder->ready());
  for (int i = 0; i < 10000; ++i) {
    // Odd numbers ask the known application 7 for an unknown component, such as 7/made-up-1. Even
    // ones ask for an unknown application, such as 1002/made-up-2.
    const d_uint32_t app = i % 2 ? 7u : static_cast<d_uint32_t>(1000 + i);
    const std::string comp = "made-up-" + std::to_string(i);
    ASSERT_EQ("No config for app " + std::to_string(app) + " and comp \"" + comp + "\"",
              error_of([&] { e.holder->get_config(app, comp.c_str()); }));
  }
  // This delivery has readiness worked out again. Had a made-up pair left an entry, the holder
  // would now be missing a configuration.
  e.deliver_rights({{5, 1}});
  EXPECT_TRUE(e.holder->ready());
  e.holder->report_missing();
  EXPECT_EQ(dh_lines_t{}, dh_logged(log, "[Data"));
}

// Listeners run on a worker outside the holder's lock and may call back.
TEST(DataHolder, listeners_and_rereads_may_call_back_into_the_holder) {
  {
    dh_env_t e(true);
    std::promise<std::string> from_change, from_ready;
    std::atomic<bool> answered{false};
    e.holder->on_configs_changed.connect([&](const dh_pairs_t& pairs) {
      // A promise can be set once only, so the exchange lets just the first change of application
      // 12 through; a second set_value would throw.
      if (pairs.begin()->app_id == 12 && !answered.exchange(true))
        from_change.set_value(e.value(12, "filter", "Filter/Level"));
    });
    e.holder->on_data_ready.connect([&] { from_ready.set_value(e.holder->rights()->count(5) ? "rights" : "none"); });
    // The delivery runs on its own thread and the futures are awaited with a limit, so a listener
    // that blocks on the holder's lock fails the assertions below.
    vx_test::guarded_thread_t feed([&] { e.deliver_all(); }, nullptr);
    auto change = from_change.get_future();
    auto ready = from_ready.get_future();
    ASSERT_EQ(std::future_status::ready, change.wait_for(std::chrono::seconds(20)));
    ASSERT_EQ(std::future_status::ready, ready.wait_for(std::chrono::seconds(20)));
    feed.join();
    EXPECT_EQ("1", change.get());
    EXPECT_EQ("rights", ready.get());
  }
  {
    // Standalone: the backend re-reads the files on the asking thread and
    // the reader republishes into the holder.
    dh_env_t e(false);
    EXPECT_EQ("3", e.value(12, "filter", "Filter/Level"));
    vx_test::write_file(e.dir / "filter.conf", "[Filter]\nLevel = 4\n");
    struct timespec t[2] = {{2000000000, 0}, {2000000000, 0}};
    // The old and new texts have the same length and may be written within one tick of the clock.
    // A modification time far from the first one makes the change visible.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (e.dir / "filter.conf").c_str(), t, 0));
    // The request goes from get_config through the backend's check_config to the reader and back
    // into the holder, all on this one thread. A lock held along that path would block it.
    auto served = std::async(std::launch::async, [&] { return e.value(12, "filter", "Filter/Level"); });
    ASSERT_EQ(std::future_status::ready, served.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ("4", served.get());
  }
}

// On every connection the server is asked for every application of the
// registry, in ascending order, skipped ones included.
TEST(DataHolder, a_connection_asks_for_every_application) {
  for (bool ks : {true, false}) {
    // What is unsent goes out first (group 0), the requests next; listeners
    // at the back run after them even when connected earlier.
    std::vector<std::string> order;
    dh_env_t e(ks, [&](dh_env_t& env) {
      dh_connector_t* c = env.conn.get();
      env.conn->on_connected.connect([&order, c] { order.push_back("first back saw " + std::to_string(c->taken().size())); });
      // Boost signals call numbered groups before ungrouped slots at the back, lower groups first.
      // Group 0 thus sees no request yet, while both back listeners see two.
      env.conn->on_connected.connect(0, [&order, c] { order.push_back("group 0 saw " + std::to_string(c->taken().size())); });
    });
    e.conn->on_connected.connect([&, c = e.conn.get()] { order.push_back("back saw " + std::to_string(c->taken().size())); });
    e.fire([&] { e.conn->on_connected(); });
    EXPECT_EQ((std::vector<unsigned>{7, 12}), e.conn->taken());
    EXPECT_EQ((std::vector<std::string>{"group 0 saw 0", "first back saw 2", "back saw 2"}), order);
  }
  // Export mode listens to the file reader alone.
  dh_env_t e(true, nullptr, AGENT_MODE_EXPORT);
  // In export mode a connection must cause no requests, and the rights delivered next must not be
  // taken over.
  e.fire([&] { e.conn->on_connected(); });
  e.fire([&] { e.conn->on_new_rights(rights_t()); });
  EXPECT_TRUE(e.conn->taken().empty());
  EXPECT_EQ("No rights available", error_of([&] { e.holder->rights(); }));
}

// The text ends with the two map entries, 5 with 1 and 7 with 3, which are the rights the test
// below delivers and reads back.
const char dh_rights_text[] = "22 serialization::archive 18 0 0 0 0 2 0 0 0 5 1 7 3\n";

std::string dh_archive(const app_config_t& c) {
  std::ostringstream out;
  {
    // The block ends the archive's life before out.str() is called, so the text includes what its
    // destructor writes.
    boost::archive::text_oarchive a(out);
    a << c;
  }
  return out.str();
}

TEST(DataHolder, rights_are_stored_as_their_map_and_read_back) {
  {
    dh_env_t e(true);
    e.deliver_rights({{5, 1}, {7, 3}});
    std::string text;
    e.cache->load("rights", text);
    EXPECT_EQ(dh_rights_text, text);
  }
  std::string older = dh_rights_text;
  // The spaces around the number are part of the search, so only the whole field after the
  // signature is replaced. Both texts must load to the same map.
  older.replace(older.find(" 18 "), 4, " 9 ");
  for (const std::string& stored : {std::string(dh_rights_text), older}) {
    dh_env_t e(true, [&](dh_env_t& env) { env.cache->store("rights", stored); });
    // The failed connection is what makes the holder read the cache; the entry stored before it
    // existed has no effect until then.
    e.fire([&] { e.conn->on_connection_failed(); });
    const boost::shared_ptr<rights_t> r = e.holder->rights();
    EXPECT_EQ((std::map<unsigned long, unsigned long>{{5, 1}, {7, 3}}), *r) << stored;
  }
}

struct dh_cache_case_t {
  const char* name;
  bool ks;
  std::function<void(dh_env_t&)> before;  // cache contents and deliveries
  std::function<void(dh_env_t&, vx_test::capture_logger_t&)> check;
};

TEST(DataHolder, loads_what_is_missing_from_the_cache_after_the_first_failure) {
  const app_config_t mail = dh_config({{"Main/Key", "cached"}, {"Notify/To", "t"}});
  const app_config_t filter = dh_config({{"Filter/Level", "9"}});
  // Entries are written straight into the cache, past the holder, which therefore knows nothing of
  // them until the connection fails.
  auto store_rights = [](dh_env_t& e) { e.cache->store("rights", dh_rights_text); };
  auto store_all = [=](dh_env_t& e) {
    store_rights(e);
    e.cache->store("7.conf", dh_archive(mail));
    e.cache->store("12.conf", dh_archive(filter));
  };
  const std::vector<dh_cache_case_t> cases = {
      {"rights and every configuration", true, store_all,
       [](dh_env_t& e, vx_test::capture_logger_t&) {
         EXPECT_TRUE(e.holder->ready());
         EXPECT_EQ("cached", e.value(7, "maild", "Main/Key"));
         EXPECT_EQ("9", e.value(12, "filter", "Filter/Level"));
         const dh_lines_t events = e.events.take();
         // Rights and two configurations are loaded in one go, but "ready" and "rights" may each
         // be announced just once.
         EXPECT_EQ(1, std::count(events.begin(), events.end(), "ready"));
         EXPECT_EQ(1, std::count(events.begin(), events.end(), "rights"));
       }},
      {"only the rights", true, store_rights,
       [](dh_env_t& e, vx_test::capture_logger_t& log) {
         // Each application's failure is logged separately, in ascending order, and the first does
         // not prevent the attempt for the second. The reason after the colon is left unchecked.
         const dh_lines_t warned = dh_logged(log, "[Data holder] Cannot load config for app ");
         ASSERT_EQ(2u, warned.size());
         EXPECT_EQ(0u, warned[0].find("[Data holder] Cannot load config for app 7 from cache: ")) << warned[0];
         EXPECT_EQ(0u, warned[1].find("[Data holder] Cannot load config for app 12 from cache: ")) << warned[1];
         EXPECT_FALSE(e.holder->ready());
         e.holder->report_missing();
         EXPECT_EQ(dh_lines_t{"[Data holder] Have no configs for apps: 7/maild 7/notifier 12/filter "},
                   dh_logged(log, "[Data holder] Have no"));
       }},
      {"rights already held are not read", true,
       [=](dh_env_t& e) {
         store_all(e);
         // These rights differ from the cached ones, so the map compared below shows which source
         // won.
         e.deliver_rights({{1, 1}});
         e.deliver(12, dh_config({{"Filter/Level", "server"}}));
       },
       [](dh_env_t& e, vx_test::capture_logger_t& log) {
         for (const std::string& t : log.texts())
           EXPECT_EQ(std::string::npos, t.find("[Cache] Load \"" + (e.dir / "cache/rights") + "\"")) << t;
         EXPECT_EQ((std::map<unsigned long, unsigned long>{{1, 1}}), *e.holder->rights());
         // An application with every entry present is not read either.
         EXPECT_EQ("server", e.value(12, "filter", "Filter/Level"));
         // Application 7 had no entry, so its configuration does come from the cache, although
         // application 12 was left alone.
         EXPECT_EQ("cached", e.value(7, "maild", "Main/Key"));
       }},
      {"a corrupt entry does not stop the next application", true,
       [=](dh_env_t& e) {
         store_all(e);
         // The entry begins like an archive and then breaks off into text, so the failure arises
         // while it is being parsed.
         e.cache->store("7.conf", "22 serialization::archive 18 garbage");
       },
       [](dh_env_t& e, vx_test::capture_logger_t& log) {
         EXPECT_EQ(1u, dh_logged(log, "[Data holder] Cannot load config for app 7 from cache: ").size());
         EXPECT_EQ("9", e.value(12, "filter", "Filter/Level"));
         EXPECT_FALSE(e.holder->ready());
       }},
      {"standalone reads and writes nothing", false, store_all,
       [](dh_env_t& e, vx_test::capture_logger_t& log) {
         // The log was cleared just before the failure was fired, so it covers both the skipped
         // load and these deliveries, none of which may be stored.
         e.deliver_all();
         for (const std::string& t : log.texts()) {
           EXPECT_EQ(std::string::npos, t.find("[Cache] Load")) << t;
           EXPECT_EQ(std::string::npos, t.find("[Cache] Store")) << t;
         }
         EXPECT_EQ("1", e.value(12, "filter", "Filter/Level"));
       }},
  };
  for (const dh_cache_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    vx_test::root_capture_t log;
    dh_env_t e(c.ks);
    // This runs after the holder has started, so deliveries made here count as data already held
    // when the failure is fired.
    c.before(e);
    e.events.take();
    // Storing the test entries logs cache messages of its own, which would upset the cases that
    // look for such messages.
    log.clear();
    e.fire([&] { e.conn->on_connection_failed(); });
    c.check(e, log);
  }
}

TEST(DataHolder, stores_every_delivery_and_survives_a_failing_store) {
  vx_test::root_capture_t log;
  dh_env_t e(true);
  e.deliver(12, dh_config({{"Filter/Level", "1"}}));
  e.deliver_rights({{5, 1}, {7, 3}});
  EXPECT_EQ((std::vector<std::string>{"12.conf", "rights"}), e.cache_files());
  // Unchanged rights: no signal, but the entry is written again.
  e.cache->drop("rights");
  e.events.take();
  e.deliver_rights({{5, 1}, {7, 3}});
  EXPECT_EQ(dh_lines_t{}, e.events.take());
  std::string text;
  e.cache->load("rights", text);
  EXPECT_EQ(dh_rights_text, text);

  // Another process holds the cache's lock: the store fails, memory and
  // listeners are up to date all the same.
  vx_test::flock_holder_t held(e.dir / "cache/lock");
  ASSERT_TRUE(held.ready);
  e.deliver_rights({{5, 0}});
  e.deliver(12, dh_config({{"Filter/Level", "2"}}));
  held.release();
  EXPECT_EQ(1u, dh_logged(log, "[Data holder] Cannot store rights in cache: Failed to lock file").size());
  EXPECT_EQ(1u, dh_logged(log, "[Data holder] Cannot store 12.conf in cache: ").size());
  for (const auto& m : log.messages()) {
    if (m.second.find("Cannot store") != std::string::npos) {
      EXPECT_EQ(LL_ERROR, m.first) << m.second;
    }
  }
  EXPECT_EQ((std::map<unsigned long, unsigned long>{{5, 0}}), *e.holder->rights());
  EXPECT_EQ("2", e.value(12, "filter", "Filter/Level"));
  // Both signals come in order of delivery, although neither store succeeded.
  EXPECT_EQ((dh_lines_t{"rights", "changed 12/filter"}), e.events.take());
}

}  // namespace data_holder_test
