// The message queue with the real connector and protocol client against the
// KS server double: reports go one after another, a kind the server does
// not track stays home, unanswered reports survive a restart with their
// stamps, an invalidated account leaves them for the next login, and a
// configuration export ends with the server's acceptance.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/assembly/hookups.h"
#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/interfaces/connector.h"
#include "agent/interfaces/msg_queue.h"
#include "kern/runnable.h"
#include "tests/net2/net2_test_util.h"
#include "tests/support/ks_double.h"
#include "tests/support/support.h"
#include "tests/agent/core/core_fakes.h"

namespace msg_queue_ks_test {

typedef boost::property_tree::ptree ptree;

typedef core_test::io_agent_t mqk_agent_t;

// One agent's link: cache, connector and queue over a cache directory that
// outlives it, so that a second link is the agent after a restart.
class mqk_link_t {
 public:
  mqk_link_t(const std::string& cache_dir, vx_test::ks_double_t& ks, std::chrono::milliseconds stop_limit)
      : agent(runner.io) {
    cache.reset(cache_t::create(agent, cache_dir, false));
    config_t empty;
    cache->configure(empty);
    agent.holder<cache_t>().set(cache.get());
    connector_delays_t delays;
    delays.second = std::chrono::milliseconds(1);
    delays.attempt_limit = 60000;
    conn.reset(connector_t::create(agent, delays));
    agent.holder<connector_t>().set(conn.get());
    msg_queue_options_t options;
    options.stop_limit = stop_limit;
    queue.reset(msg_queue_t::create(agent, options));
    agent.holder<msg_queue_t>().set(queue.get());
    conn->on_connected.connect([this] {
      std::lock_guard<std::mutex> l(m_);
      ++connections_;
      cv_.notify_all();
    });
    conn->on_account_invalidated.connect([this] {
      std::lock_guard<std::mutex> l(m_);
      ++invalidations_;
      cv_.notify_all();
    });
    cache->init();
    cache_hookup = hook_cache_to_link(agent, *cache);  // as the agent makes it
    queue->init();
    queue->configure(empty);
    config_t config;
    config.set("EnterpriseMode/PublicKeyFile", "test", ks.key_file);
    config.set("EnterpriseMode/ServerHost", "test", "127.0.0.1");
    config.set("EnterpriseMode/ServerPort", "test", std::to_string(ks.port));
    conn->configure(config);
  }
  ~mqk_link_t() {
    conn->deactivate();
    conn->stop();
    runner.stop();
  }
  bool wait_connections(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return connections_ >= n; });
  }
  bool wait_invalidations(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return invalidations_ >= n; });
  }

  net2_test::io_runner_t runner{1};
  mqk_agent_t agent;
  boost::intrusive_ptr<cache_t> cache;
  boost::signals2::scoped_connection cache_hookup;
  boost::intrusive_ptr<connector_t> conn;
  boost::intrusive_ptr<msg_queue_t> queue;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int connections_ = 0;
  int invalidations_ = 0;
};

class msg_queue_ks_t : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ks.start(dir.path())) << ks.log();
    ::mkdir(cache_dir.c_str(), 0700);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- double's log\n" << ks.log();
    link.reset();
    ks.stop();
    kern_n::runnable_t::cleanup_tls();
  }
  // An account the cache already knows with this server.
  void known_account() { core_test::store_known_account(cache_dir, ks.key_file, "A1", "pw one"); }
  mqk_link_t& start(std::chrono::milliseconds stop_limit = std::chrono::milliseconds(30000)) {
    link.reset();
    link.reset(new mqk_link_t(cache_dir, ks, stop_limit));
    return *link;
  }
  // Polls the double until the agent's lines include n of word.
  bool wait_word(const std::string& word, std::size_t n) {
    return vx_test::eventually(
        [&] {
          if (words_of(word).size() >= n) return true;
          ks.step(R"({"do": "status"})");
          return words_of(word).size() >= n;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
  }
  std::vector<ptree> words_of(const std::string& word) {
    std::vector<ptree> out;
    for (const ptree& l : ks.lines)
      if (l.get<std::string>("word") == word) out.push_back(l);
    return out;
  }
  // The reports among the agent's lines, in order.
  std::string report_words() {
    std::string out;
    for (const ptree& l : ks.lines) {
      const std::string w = l.get<std::string>("word");
      if (w == "BEGIN" || w == "VIRUS" || w == "STATISTICS" || w == "END" || w == "SAVECONFIG" ||
          w == "JOBEXECUTED")
        out += (out.empty() ? "" : ",") + w;
    }
    return out;
  }
  std::string errors() {
    std::string out;
    for (const ptree& l : ks.lines)
      for (const std::string& e : vx_test::ks_strings(l, "errors")) out += l.get<std::string>("text") + ": " + e + "\n";
    return out;
  }

  vx_test::temp_dir_t dir{"vexil_msgq_ks_"};
  std::string cache_dir = dir / "cache";
  vx_test::ks_double_t ks;
  std::unique_ptr<mqk_link_t> link;
};

TEST_F(msg_queue_ks_t, ReportsGoOneAfterAnotherAndLeaveWhenAccepted) {
  known_account();
  mqk_link_t& l = start();
  ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  ASSERT_TRUE(l.wait_connections(1));
  l.queue->begin("run-1", 44, "root", 700, 12);
  l.queue->virus("run-1", 44, 0, 1, 8, "EICAR", "/tmp/eicar", "", "root");
  l.queue->statistics("run-1 44 1 0");
  l.queue->end("run-1", 44, 0);
  ASSERT_TRUE(wait_word("END", 1));
  EXPECT_EQ("BEGIN,VIRUS,STATISTICS,END", report_words());
  // The double answers each request in turn and reports a request sent
  // before the previous answer as an overlap.
  EXPECT_EQ("", errors());
  const std::vector<std::string> begin = vx_test::ks_strings(words_of("BEGIN")[0], "params");
  ASSERT_EQ(6u, begin.size());
  EXPECT_EQ(std::vector<std::string>({"run-1", "44", "root", "700", "12"}),
            std::vector<std::string>(begin.begin() + 1, begin.end()));
}

TEST_F(msg_queue_ks_t, AnUntrackedKindIsNotSent) {
  known_account();
  mqk_link_t& l = start();
  ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}, "capabilities": "AGENT,COMP,CRYPT,NOINFECTION"})");
  ASSERT_TRUE(l.wait_connections(1));
  l.queue->virus("run-1", 44, 0, 1, 8, "EICAR", "/tmp/eicar", "", "root");
  l.queue->statistics("run-1 44 1 0");
  ASSERT_TRUE(wait_word("STATISTICS", 1));
  EXPECT_EQ("STATISTICS", report_words());
}

TEST_F(msg_queue_ks_t, UnansweredReportsSurviveARestartWithTheirStamps) {
  known_account();
  {
    mqk_link_t& l = start(std::chrono::milliseconds(300));
    ks.step(R"({"do": "replies", "table": {"BEGIN": []}})");
    ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
    ASSERT_TRUE(l.wait_connections(1));
    l.queue->begin("run-1", 44, "root", 700, 12);
    l.queue->statistics("run-1 44 1 0");
    l.queue->flush();
    ASSERT_TRUE(wait_word("BEGIN", 1));
    // The server never answers: stop gives up at its limit; nothing is lost.
    l.queue->stop();
  }
  const std::string first_stamp = vx_test::ks_strings(words_of("BEGIN")[0], "params")[0];
  ks.step(R"({"do": "replies", "table": {"BEGIN": ["ACCEPTED"]}})");
  mqk_link_t& again = start();
  ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  ASSERT_TRUE(again.wait_connections(1));
  ASSERT_TRUE(wait_word("STATISTICS", 1));
  ASSERT_EQ(2u, words_of("BEGIN").size());
  EXPECT_EQ(first_stamp, vx_test::ks_strings(words_of("BEGIN")[1], "params")[0]);
  // The statistics line leads with its own stamp.
  const std::string stamp = vx_test::ks_strings(words_of("STATISTICS")[0], "params")[0];
  EXPECT_EQ(17u, stamp.size());
  EXPECT_LE(first_stamp, stamp);
}

// A refused login invalidates the account: the server's data goes, the
// reports stay (in memory and in the cache) and reach the server after the
// next login.
TEST_F(msg_queue_ks_t, AnInvalidatedAccountLeavesTheReportsForTheNextLogin) {
  known_account();
  mqk_link_t& l = start();
  // Offline: the reports wait.
  EXPECT_TRUE(l.queue->begin("run-1", 44, "root", 700, 12));
  EXPECT_TRUE(l.queue->save_config(44, app_config_t()));
  l.queue->flush();
  ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}, "authorize": ["goaway Authorization failed"]})");
  ASSERT_TRUE(l.wait_invalidations(1));
  std::string text;
  EXPECT_NO_THROW(l.cache->load("stat-queue", text));
  EXPECT_NO_THROW(l.cache->load("conf-queue", text));
  EXPECT_FALSE(l.queue->empty());
  EXPECT_EQ("", report_words());
  // The next attempt logs in.
  ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  ASSERT_TRUE(l.wait_connections(1));
  ASSERT_TRUE(wait_word("BEGIN", 1));
  ASSERT_TRUE(wait_word("SAVECONFIG", 1));
  EXPECT_EQ("SAVECONFIG,BEGIN", report_words());
  const std::vector<std::string> begin = vx_test::ks_strings(words_of("BEGIN")[0], "params");
  ASSERT_EQ(6u, begin.size());
  EXPECT_EQ(std::vector<std::string>({"run-1", "44", "root", "700", "12"}),
            std::vector<std::string>(begin.begin() + 1, begin.end()));
}

// What the one-shot export does once the configuration is handed in: it
// waits until the queue holds no configuration any more.
TEST_F(msg_queue_ks_t, AnExportedConfigurationEndsWithItsAcceptance) {
  known_account();
  mqk_link_t& l = start();
  ks.step(R"({"do": "handshake", "accounts": {"A1": "pw one"}})");
  app_config_t config;
  config["Scan/Depth"] = "all files";
  l.queue->save_config(44, config);
  EXPECT_TRUE(vx_test::eventually([&] { return l.queue->empty(); }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(10)));
  ASSERT_TRUE(wait_word("SAVECONFIG", 1));
  ASSERT_EQ(1u, words_of("SAVECONFIG").size()) << report_words();
  EXPECT_EQ(std::vector<std::string>({"44", "Scan/Depth", "all files"}),
            vx_test::ks_strings(words_of("SAVECONFIG")[0], "params"));
}

}  // namespace msg_queue_ks_test
