// The message queue on a client double that answers as the protocol client
// does (at once with false when offline, at once with true for a kind the
// server does not track, or later from a thread of its own), over the real
// cache in a temporary directory.
#include "agent/interfaces/msg_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/assembly/hookups.h"
#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/interfaces/connector.h"
#include "agent/link/queue_journal.h"
#include "agent/link/report_cmds.h"
#include "kern/runnable.h"
#include "net2/proto/a2s_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/agent/link/link_fakes.h"

namespace msg_queue_test {

namespace a2s = net2::proto::a2s;

std::string mq_line(const a2s::async_cmd& c) {
  const net2::request_queue q = c.build();
  std::string s;
  for (net2::request_queue::request* r = q.first(); r; r = r->next()) {
    boost::asio::const_buffer b = r->const_buffer();
    s.append(static_cast<const char*>(b.data()), b.size());
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const std::size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? s : s.substr(start);
}

std::string mq_word(const std::string& line) { return line.substr(0, line.find(' ')); }

std::string mq_join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

typedef core_test::fake_agent_t mq_agent_t;

// Offline: a command fails as it is handed over. Online: the command waits
// for answer(), which lets go of it on a thread of its own, after unlocking.
class mq_client_t : public a2s::client_iface {
 public:
  void process_async_cmd(const a2s::async_cmd_ptr& cmd) override {
    const std::string line = mq_line(*cmd);
    std::lock_guard<std::mutex> l(m_);
    const std::string nt = cmd->not_tracked_word();
    cv_.notify_all();
    if (!nt.empty() && not_tracked.count(nt)) {
      cmd->done = true;
      handed_.push_back("-" + mq_word(line));
      return;
    }
    if (!online) {
      handed_.push_back("x" + mq_word(line));
      return;
    }
    handed_.push_back(line);
    held_.push_back(cmd);
    cv_.notify_all();
  }
  // Answers the oldest held command; false when none came in time.
  bool answer(bool ok, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    a2s::async_cmd_ptr c;
    {
      std::unique_lock<std::mutex> l(m_);
      if (!cv_.wait_for(l, within, [this] { return !held_.empty(); })) return false;
      c = held_.front();
      held_.pop_front();
    }
    c->done = ok;
    std::thread t([](a2s::async_cmd_ptr last) { last.reset(); }, std::move(c));
    t.join();
    answered.fetch_add(1);
    return true;
  }
  std::size_t held() {
    std::lock_guard<std::mutex> l(m_);
    return held_.size();
  }
  // Waits until n commands in all were handed over: after an acceptance the
  // queue hands its next report over on its writer's thread, once the
  // removal is written.
  bool handed_reach(std::size_t n, std::chrono::seconds within = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, within, [&] { return handed_.size() >= n; });
  }
  // The words (whole lines when online) handed over, "-WORD" for one the
  // server does not track, "xWORD" for one that failed offline.
  std::vector<std::string> handed() {
    std::lock_guard<std::mutex> l(m_);
    return handed_;
  }
  std::string words() {
    std::vector<std::string> w;
    for (const std::string& s : handed()) w.push_back(mq_word(s));
    return mq_join(w);
  }
  void clear() {
    std::lock_guard<std::mutex> l(m_);
    handed_.clear();
  }
  // Drops what it holds without answers (they fail).
  void drop_held() {
    std::deque<a2s::async_cmd_ptr> gone;
    {
      std::lock_guard<std::mutex> l(m_);
      gone.swap(held_);
    }
  }

  std::atomic<bool> online{false};
  std::atomic<bool> ready{false};
  std::atomic<std::size_t> answered{0};
  std::set<std::string> not_tracked;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> handed_;
  std::deque<a2s::async_cmd_ptr> held_;
};

// A queue over the real cache, wired to a connector double.
struct mq_rig_t {
  explicit mq_rig_t(bool as_root = false) {
    ::mkdir((dir / "cache").c_str(), 0700);
    cache.reset(cache_t::create(agent, dir / "cache", as_root));
    config_t empty;
    cache->configure(empty);
    agent.holder<cache_t>().set(cache.get());
    conn.reset(new link_test::client_connector_t(client));
    agent.holder<connector_t>().set(conn.get());
    cache->init();
    cache_hookup = hook_cache_to_link(agent, *cache);  // as the agent makes it
    options.stop_limit = std::chrono::milliseconds(30000);
    options.ready = [this](a2s::client_iface&) {
      ready_asked.fetch_add(1);
      return client->ready.load();
    };
  }
  ~mq_rig_t() {
    client->drop_held();
    if (!queue) return;
    // Stopped as the agent stops it before its subsystems go: its writer
    // ends before the cache and the agent it writes through. The session is
    // gone first, so the stop waits for no answer.
    client->online = false;
    client->ready = false;
    queue->stop();
    agent.holder<msg_queue_t>().set(nullptr);
    agent.holder<cache_t>().set(cache.get());
  }
  // Puts a cache in front of the real one for the queue; the rig keeps it
  // alive until its own stop is over, however the test ends.
  void install(cache_t* in_front) {
    installed.push_back(in_front);
    agent.holder<cache_t>().set(in_front);
  }
  // before_load runs between init and the first configure, where the
  // connector's own configure can invalidate the account.
  msg_queue_t& start(const std::function<void()>& before_load = nullptr) {
    queue.reset(msg_queue_t::create(agent, options));
    agent.holder<msg_queue_t>().set(queue.get());
    queue->init();
    if (before_load) before_load();
    config_t empty;
    queue->configure(empty);
    return *queue;
  }
  // The agent killed and started again: the queue goes without a stop, the
  // client without answers, and a new queue loads what the cache holds.
  msg_queue_t& restart(const std::function<void()>& before_load = nullptr) {
    client->drop_held();
    agent.holder<msg_queue_t>().set(nullptr);
    queue.reset();
    client->clear();
    return start(before_load);
  }
  // The session ends: commands still with the client come back unanswered.
  void go_offline() {
    client->online = false;
    client->ready = false;
    client->drop_held();
  }
  void go_online() {
    client->online = true;
    client->ready = true;
  }
  // The stored queues, each entry with its journal: "stat=W,W conf=ID,ID
  // jobx=N", "-" for an absent entry, "!" after a queue whose journal
  // holds a change that does not apply.
  std::string stored() {
    std::string out;
    stat_queue_t stat;
    conf_queue_t conf;
    jobx_queue_t jobx;
    try {
      const stored_queue_t info = load_stored_queue(*cache, "stat-queue", stat);
      std::vector<std::string> w;
      for (const stat_cmd_ptr& s : stat) w.push_back(mq_word(mq_line(*s->make_command(cmd_t::callback_t()))));
      out += "stat=" + mq_join(w) + (info.refused ? "!" : "");
    } catch (const std::exception&) {
      out += "stat-";
    }
    try {
      const stored_queue_t info = load_stored_queue(*cache, "conf-queue", conf);
      std::vector<std::string> ids;
      for (const auto& c : conf) ids.push_back(std::to_string(c.first));
      out += " conf=" + mq_join(ids) + (info.refused ? "!" : "");
    } catch (const std::exception&) {
      out += " conf-";
    }
    try {
      const stored_queue_t info = load_stored_queue(*cache, "jobx-queue", jobx);
      out += " jobx=" + std::to_string(jobx.size()) + (info.refused ? "!" : "");
    } catch (const std::exception&) {
      out += " jobx-";
    }
    return out;
  }
  // Runs stop on a thread; returns once stop asked whether the session is
  // ready, i.e. is about to wait.
  std::future<void> stop_async() {
    const int asked = ready_asked.load();
    std::future<void> f = std::async(std::launch::async, [this] { queue->stop(); });
    for (int i = 0; i < 30000 && ready_asked.load() == asked; ++i)
      if (f.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
    return f;
  }

  vx_test::temp_dir_t dir{"vexil_msgq_"};
  mq_agent_t agent;
  boost::shared_ptr<mq_client_t> client{new mq_client_t};
  boost::intrusive_ptr<cache_t> cache;
  std::vector<boost::intrusive_ptr<cache_t>> installed;
  boost::signals2::scoped_connection cache_hookup;
  boost::intrusive_ptr<link_test::client_connector_t> conn;
  msg_queue_options_t options;
  std::atomic<int> ready_asked{0};
  boost::intrusive_ptr<msg_queue_t> queue;
};

bool mq_stopped_in_time(std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

app_config_t mq_config(const std::string& value) {
  app_config_t c;
  c["Key"] = value;
  return c;
}

struct mq_case_t {
  const char* name;
  std::function<std::string(mq_rig_t&)> run;
  const char* expected;
};

std::string mq_bits(std::initializer_list<bool> taken) {
  std::string out;
  for (bool t : taken) out += t ? '1' : '0';
  return out;
}

TEST(MsgQueue, BehaviourTable) {
  const std::vector<mq_case_t> cases = {
      {"two configurations for one id both go; only the newer one's acceptance empties the queue",
       [](mq_rig_t& r) {
         r.go_online();
         msg_queue_t& q = r.start();
         q.save_config(7, mq_config("one"));
         q.save_config(7, mq_config("two"));
         std::string out = mq_join(r.client->handed());
         r.client->answer(true);
         out += q.empty() ? " empty" : " waiting";
         r.client->answer(true);
         out += q.empty() ? " empty" : " waiting";
         q.flush();
         return out + " | " + r.stored();
       },
       "SAVECONFIG 7 Key one,SAVECONFIG 7 Key two waiting empty | stat- conf= jobx-"},
      {"a report the server does not track leaves at once and the next one follows",
       [](mq_rig_t& r) {
         r.go_online();
         r.client->not_tracked.insert("NOINFECTION");
         msg_queue_t& q = r.start();
         q.virus("u1", 3, 0, 1, 8, "EICAR", "/o", "", "root");
         q.statistics("u1 3 0");
         q.flush();
         return r.client->words() + " | " + r.stored();
       },
       "-VIRUS,STATISTICS | stat=STATISTICS conf- jobx-"},
      {"offline reports pile up; a connection sends configurations by id, then job results, then the stat head",
       [](mq_rig_t& r) {
         msg_queue_t& q = r.start();
         q.begin("u1", 3, "root", 1, 2);
         q.end("u1", 3, 0);
         q.statistics("u1 3 0");
         q.save_config(9, mq_config("nine"));
         q.save_config(3, mq_config("three"));
         q.job_executed(true, "task", "done");
         std::string out = r.client->words() + " | " + r.stored();
         r.client->clear();
         r.go_online();
         r.conn->on_connected();
         out += " | " + r.client->words();
         for (int i = 0; i < 4; ++i) r.client->answer(true);
         r.client->handed_reach(5);
         out += " | " + r.client->words();
         return out;
       },
       "xBEGIN,xBEGIN,xBEGIN,xSAVECONFIG,xSAVECONFIG,xJOBEXECUTED | stat=BEGIN,END,STATISTICS conf=3,9 jobx=1"
       " | SAVECONFIG,SAVECONFIG,JOBEXECUTED,BEGIN | SAVECONFIG,SAVECONFIG,JOBEXECUTED,BEGIN,END"},
      {"stop on a session that is not ready stores at once",
       [](mq_rig_t& r) {
         r.client->online = true;
         msg_queue_t& q = r.start();
         q.begin("u1", 3, "root", 1, 2);
         q.save_config(4, mq_config("x"));
         q.stop();
         return r.client->words() + " | " + r.stored();
       },
       "BEGIN,SAVECONFIG | stat=BEGIN conf=4 jobx=0"},
      {"stop waits for the report in flight and stores the rest",
       [](mq_rig_t& r) {
         r.go_online();
         msg_queue_t& q = r.start();
         q.begin("u1", 3, "root", 1, 2);
         q.end("u1", 3, 0);
         std::future<void> stopped = r.stop_async();
         const bool waited = stopped.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         r.client->answer(true);
         const bool ended = mq_stopped_in_time(stopped);
         return std::string(waited ? "waited" : "did not wait") + (ended ? " ended" : " hung") + " | " +
                r.client->words() + " | " + r.stored();
       },
       "waited ended | BEGIN | stat=END conf= jobx=0"},
      {"stop after an invalidation stores every queue like any other stop",
       [](mq_rig_t& r) {
         msg_queue_t& q = r.start();
         r.conn->on_account_invalidated();
         q.begin("u1", 3, "root", 1, 2);
         q.save_config(4, mq_config("x"));
         q.job_executed(true, "task", "done");
         q.statistics("u1 3 0");
         q.stop();
         return r.stored();
       },
       "stat=BEGIN,STATISTICS conf=4 jobx=1"},
      {"an invalidation leaves the report in flight in its place: its answer frees the line",
       [](mq_rig_t& r) {
         r.go_online();
         msg_queue_t& q = r.start();
         q.begin("u1", 3, "root", 1, 2);
         r.conn->on_account_invalidated();
         q.statistics("b");
         q.statistics("c");
         r.client->answer(true);  // BEGIN
         r.client->handed_reach(2);
         std::string out = r.client->words();
         r.client->answer(true);  // b
         r.client->handed_reach(3);
         out += " | " + r.client->words();
         r.conn->on_connected();  // c is in flight: nothing new goes
         out += " | " + r.client->words();
         q.flush();
         return out + " | " + r.stored();
       },
       "BEGIN,STATISTICS | BEGIN,STATISTICS,STATISTICS | BEGIN,STATISTICS,STATISTICS | stat=STATISTICS conf- jobx-"},
      {"reports refused after a new connection's hand-over passed them over go out again at once; a refusal "
       "on the current connection waits for the next one",
       [](mq_rig_t& r) {
         r.go_online();
         msg_queue_t& q = r.start();
         q.begin("u1", 3, "root", 1, 2);
         q.save_config(4, mq_config("x"));
         q.job_executed(true, "task", "done");
         r.conn->on_connected();  // all three are still with the client
         std::string out = r.client->words();
         r.client->clear();
         // The old connection's commands come back unanswered.
         for (int i = 0; i < 3; ++i) r.client->answer(false);
         out += " | " + r.client->words();
         r.client->clear();
         for (int i = 0; i < 3; ++i) r.client->answer(false);
         out += " | " + r.client->words() + (q.empty() ? " empty" : " waiting");
         r.conn->on_connected();
         for (int i = 0; i < 3; ++i) r.client->answer(true);
         q.flush();
         return out + " | " + r.client->words() + (q.empty() ? " empty" : " waiting") + " | " + r.stored();
       },
       "BEGIN,SAVECONFIG,JOBEXECUTED | BEGIN,SAVECONFIG,JOBEXECUTED |  waiting"
       " | SAVECONFIG,JOBEXECUTED,BEGIN empty | stat= conf= jobx=0"},
      {"a request's records are taken all or none at the stat queue's bound",
       [](mq_rig_t& r) {
         r.options.stat_limit = 5;
         msg_queue_t& q = r.start();
         auto request = [&q](std::size_t n) {
           std::vector<virus_record_t> records(n);
           for (virus_record_t& v : records) v.infection = "EICAR";
           return q.viruses("u1", 3, "root", records);
         };
         const bool begun = q.begin("u1", 3, "root", 1, 2) && q.end("u1", 3, 0);
         // One over the bound, exactly up to it, one over again, none.
         const std::string taken = mq_bits({begun, request(4), request(3), request(1), q.statistics("s"), request(0)});
         q.flush();
         return taken + " | " + r.stored();
       },
       "101001 | stat=BEGIN,END,VIRUS,VIRUS,VIRUS conf- jobx-"},
      {"a damaged conf-queue leaves the other two to load and is replaced",
       [](mq_rig_t& r) {
         stat_queue_t stat;
         stat.push_back(stat_cmd_ptr(new begin_cmd_t("u1", 3, "root", 1, 2)));
         stat.front()->timestamp = "20240102030405006";
         jobx_queue_t jobx;
         jobx.insert(jobx_cmd_ptr(new jobx_cmd_t(true, "t", "m")));
         r.cache->store("stat-queue", queue_archive(stat));
         r.cache->store("conf-queue", "22 serialization::archive 18 0 0 junk");
         r.cache->store("jobx-queue", queue_archive(jobx));
         vx_test::capture_logger_t log(LL_WARNING);
         std::string out;
         {
           vx_test::root_logger_guard_t guard(&log);
           msg_queue_t& q = r.start();
           out = r.client->words() + (log.any_contains("[Cache] Entry \"conf-queue\" did not load: ") ? " warned"
                                                                                                   : " silent");
           r.go_online();
           r.conn->on_connected();
           q.flush();
         }
         return out + " | " + r.client->words() + " " + r.client->handed().back() + " | " + r.stored();
       },
       " warned | JOBEXECUTED,BEGIN BEGIN 20240102030405006 u1 3 root 1 2 | stat=BEGIN conf= jobx=1"},
      {"reports past the bound of one report or of their queue are refused, each with a line giving the bound",
       [](mq_rig_t& r) {
         r.options.report_limit = 4096;
         r.options.queue_limit = 8192;
         msg_queue_t& q = r.start();
         vx_test::capture_logger_t log(LL_ERROR);
         vx_test::root_logger_guard_t guard(&log);
         auto object = [&q](std::size_t bytes) {
           std::vector<virus_record_t> records(1);
           records[0].object = std::string(bytes, 'o');
           return q.viruses("u1", 3, "root", records);
         };
         auto conf = [&q](d_uint32_t id, const std::string& value) { return q.save_config(id, mq_config(value)); };
         // Fits bare, not once quoted; too long bare; a replacement makes
         // room for itself; the queues fill up to their bound.
         const std::string taken = mq_bits({conf(1, std::string(1400, '\xE9')), conf(3, std::string(3000, 'c')),
                                            conf(2, std::string(4100, 'a')), conf(3, std::string(3000, 'd')),
                                            object(5000), conf(4, std::string(3000, 'e')), object(3000),
                                            conf(5, std::string(3000, 'f')), object(3000), object(3000)});
         q.flush();
         int one = 0, queue = 0;
         for (const std::string& t : log.texts()) {
           one += t.find("above the bound of 4096 bytes for one report") != std::string::npos;
           queue += t.find("bound is 8192 bytes") != std::string::npos;
         }
         return taken + " " + std::to_string(one) + "+" + std::to_string(queue) + " | " + r.stored();
       },
       "0101011010 3+2 | stat=VIRUS,VIRUS conf=3,4 jobx-"},
      {"a request whose reports together pass the stat queue's bound is refused whole, with one line",
       [](mq_rig_t& r) {
         r.options.queue_limit = 8192;
         msg_queue_t& q = r.start();
         vx_test::capture_logger_t log(LL_ERROR);
         vx_test::root_logger_guard_t guard(&log);
         auto request = [&q](std::size_t n) {
           std::vector<virus_record_t> records(n);
           for (virus_record_t& v : records) v.object = std::string(2000, 'o');
           return q.viruses("u1", 3, "root", records);
         };
         // About 2,300 bytes each: four pass the bound, three fit, and
         // then one more does not.
         const std::string taken = mq_bits({request(4), request(3), request(1)});
         q.flush();
         int lines = 0;
         for (const std::string& t : log.texts()) lines += t.find("its bound is 8192 bytes") != std::string::npos;
         return taken + " " + std::to_string(lines) + " | " + r.stored();
       },
       "010 2 | stat=VIRUS,VIRUS,VIRUS conf- jobx-"},
      {"a backlog of large configurations goes to the client a batch at a time, one however large",
       [](mq_rig_t& r) {
         msg_queue_t& q = r.start();
         for (d_uint32_t id = 1; id <= 3; ++id) q.save_config(id, mq_config(std::string(600000, 'v')));
         r.client->clear();
         r.go_online();
         r.conn->on_connected();
         std::string out = std::to_string(r.client->held());
         for (std::size_t n = 2; r.client->answer(true, std::chrono::milliseconds(0)); ++n) {
           if (!q.empty()) r.client->handed_reach(n);
           out += std::to_string(r.client->held());
         }
         return out + (q.empty() ? " empty" : " waiting");
       },
       "1110 empty"},
  };
  for (const mq_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    mq_rig_t rig;
    EXPECT_EQ(c.expected, c.run(rig));
  }
}

std::set<std::string> mq_names(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

// A stored queue that does not load is neither read again nor overwritten:
// its file goes aside, whole, under a name of its own, one line names it and
// the reason, and the queue starts empty while the others load.
TEST(MsgQueue, AStoredQueueThatDoesNotLoadIsKeptAside) {
  struct case_t {
    const char* name;
    std::function<void(mq_rig_t&, const std::string& path)> damage;
    const char* reason;
  };
  const std::vector<case_t> cases = {
      {"not the writer's archive",
       [](mq_rig_t& r, const std::string&) { r.cache->store("stat-queue", "22 serialization::archive 18 0 0 junk"); },
       "the stored text is damaged or cut short (input stream error"},
      {"not encrypted with the entry's key",
       [](mq_rig_t&, const std::string& path) { vx_test::write_file(path, std::string(4000, 'x')); },
       "Stored key digest mismatch"},
      {"larger than any entry the cache writes",
       [](mq_rig_t&, const std::string& path) {
         vx_test::write_file(path, "x");
         ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(max_cache_entry_size + 1)));
       },
       "File too big: "},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    mq_rig_t r;
    jobx_queue_t jobx;
    jobx.insert(jobx_cmd_ptr(new jobx_cmd_t(true, "t", "m")));
    r.cache->store("jobx-queue", queue_archive(jobx));
    const std::string path = r.dir / "cache/stat-queue";
    c.damage(r, path);
    const std::string before = vx_test::read_file(path);
    vx_test::capture_logger_t log(LL_INFO);
    {
      vx_test::root_logger_guard_t guard(&log);
      msg_queue_t& q = r.start();
      q.flush();
    }
    std::vector<std::string> lines;
    for (const std::string& t : log.texts())
      if (t.find("stat-queue") != std::string::npos) lines.push_back(t);
    ASSERT_EQ(1u, lines.size()) << mq_join(lines);
    EXPECT_NE(std::string::npos, lines[0].find("[Cache] Entry \"stat-queue\" did not load: " + std::string(c.reason)))
        << lines[0];
    std::string aside;
    for (const std::string& n : mq_names(r.dir / "cache"))
      if (n.rfind("stat-queue.aside-", 0) == 0) aside = n;
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(std::string::npos, lines[0].find(aside));
    EXPECT_TRUE(before == vx_test::read_file(r.dir / ("cache/" + aside))) << "the file kept aside is not whole";
    EXPECT_EQ("stat= conf- jobx=1", r.stored());
  }
}

// Reports are this host's records: an invalidated account (an unknown or
// passed expiry, a refused login, a new server key) takes the server's data
// along, not them.
TEST(MsgQueue, AnInvalidatedAccountKeepsItsReports) {
  const std::vector<mq_case_t> cases = {
      {"every kind given after an invalidation is taken, stored, outlives a kill and goes out after the next login",
       [](mq_rig_t& r) {
         // As at every start of an agent whose server sent no expiry: the
         // account is invalidated (the cache drops the server's data)
         // before the queue loads.
         auto invalidate = [&r] { r.conn->on_account_invalidated(); };
         msg_queue_t& q = r.start(invalidate);
         std::string out =
             mq_bits({q.begin("u1", 3, "root", 1, 2), q.virus("u1", 3, 0, 1, 8, "EICAR", "/o", "", "root"),
                      q.end("u1", 3, 0), q.statistics("u1 3 0"), q.save_config(9, mq_config("nine")),
                      q.save_config(3, mq_config("three")), q.job_executed(true, "task", "done")});
         q.flush();
         out += " | " + r.stored();
         r.restart(invalidate);
         out += " | " + r.stored();
         r.go_online();
         r.conn->on_connected();
         out += " | " + r.client->words();
         for (int i = 0; i < 7; ++i) r.client->answer(true);
         out += " | " + r.client->words();
         r.queue->flush();
         return out + " | " + r.stored();
       },
       "1111111 | stat=BEGIN,VIRUS,END,STATISTICS conf=3,9 jobx=1 | stat=BEGIN,VIRUS,END,STATISTICS conf=3,9 jobx=1"
       " | SAVECONFIG,SAVECONFIG,JOBEXECUTED,BEGIN | SAVECONFIG,SAVECONFIG,JOBEXECUTED,BEGIN,VIRUS,END,STATISTICS"
       " | stat= conf= jobx=0"},
      {"reports queued or in flight at an invalidation stay; the ones in flight go again after the next login",
       [](mq_rig_t& r) {
         r.go_online();
         msg_queue_t& q = r.start();
         q.begin("u1", 3, "root", 1, 2);
         q.statistics("u1 3 0");
         q.save_config(4, mq_config("x"));
         q.job_executed(true, "task", "done");
         std::string out = r.client->words();
         r.conn->on_account_invalidated();
         r.go_offline();
         q.flush();
         out += " | " + r.stored();
         r.client->clear();
         r.go_online();
         r.conn->on_connected();
         out += " | " + r.client->words();
         for (int i = 0; i < 4; ++i) r.client->answer(true);
         out += " | " + r.client->words();
         q.flush();
         return out + " | " + r.stored();
       },
       "BEGIN,SAVECONFIG,JOBEXECUTED | stat=BEGIN,STATISTICS conf=4 jobx=1 | SAVECONFIG,JOBEXECUTED,BEGIN"
       " | SAVECONFIG,JOBEXECUTED,BEGIN,STATISTICS | stat= conf= jobx=0"},
      {"what the queue does not take is answered false, and said once per burst",
       [](mq_rig_t& r) {
         r.options.stat_limit = 2;
         vx_test::capture_logger_t log(LL_WARNING);
         vx_test::root_logger_guard_t guard(&log);
         msg_queue_t& q = r.start();
         r.conn->on_account_invalidated();
         // The stat queue's bound; configurations and job results have none.
         std::string out =
             mq_bits({q.statistics("a"), q.statistics("b"), q.virus("u", 3, 0, 1, 8, "I", "o", "", "u"),
                      q.begin("u", 3, "root", 1, 2), q.end("u", 3, 0), q.statistics("c"),
                      q.save_config(1, mq_config("v")), q.job_executed(true, "t", "m"), q.statistics("d\ne")});
         q.stop();
         out += " " + mq_bits({q.begin("u", 3, "root", 1, 2), q.statistics("f"), q.save_config(2, mq_config("w")),
                               q.job_executed(true, "t", "m")});
         for (const char* said :
              {"[Msg queue] Stat queue is full, report dropped", "[Msg queue] Message queue is stopping, report dropped",
               "[Msg queue] Invalid statistics line dropped"}) {
           int n = 0;
           for (const std::string& t : log.texts()) n += t == said;
           out += " " + std::to_string(n);
         }
         return out + " | " + r.stored();
       },
       "110000110 0000 1 1 1 | stat=STATISTICS,STATISTICS conf=1 jobx=1"},
  };
  for (const mq_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    mq_rig_t rig;
    EXPECT_EQ(c.expected, c.run(rig));
  }
}

// Runs f on a thread with a stack of the given size and waits for it.
void mq_on_small_stack(std::size_t stack, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  pthread_t t;
  ASSERT_EQ(0, pthread_create(
                   &t, &attr,
                   [](void* p) -> void* {
                     (*static_cast<std::function<void()>*>(p))();
                     return nullptr;
                   },
                   &f));
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

TEST(MsgQueue, AFullQueueOfUntrackedReportsDrainsOnASmallStack) {
  mq_rig_t r;
  vx_test::capture_logger_t log(LL_ERROR);
  vx_test::root_logger_guard_t guard(&log);
  msg_queue_t& q = r.start();
  // One request (each is stored before it is answered).
  virus_record_t v;
  v.infection_type = 1;
  v.result_flags = 8;
  v.infection = "I";
  v.object = "o";
  ASSERT_TRUE(q.viruses("u", 3, "u", std::vector<virus_record_t>(100000, v)));
  // Beyond the bound the queue refuses, and says so once per 10,000.
  for (int i = 0; i < 10001; ++i) q.statistics("over");
  int full = 0;
  for (const std::string& t : log.texts()) full += t == "[Msg queue] Stat queue is full, report dropped";
  EXPECT_EQ(2, full);
  r.client->clear();
  r.client->not_tracked.insert("NOINFECTION");
  r.go_online();
  mq_on_small_stack(256 * 1024, [&] { r.conn->on_connected(); });
  EXPECT_EQ(100000u, r.client->handed().size());
  EXPECT_EQ("-VIRUS", r.client->handed().back());
  q.statistics("next");
  q.flush();
  EXPECT_EQ("stat=STATISTICS conf- jobx-", r.stored());
}

TEST(MsgQueue, AnswersFromTheClientThreadRaceNewReports) {
  mq_rig_t r;
  r.go_online();
  msg_queue_t& q = r.start();
  // The locks are the point here, not the disk.
  r.agent.holder<cache_t>().set(nullptr);
  std::atomic<bool> done{false};
  // It waits for commands rather than spinning: spinning responders of
  // runs side by side take the cores from the threads that answer.
  vx_test::guarded_thread_t responder(
      [&] {
        while (!done.load()) r.client->answer(true, std::chrono::milliseconds(20));
      },
      [&] { done = true; });
  std::future<void> reporters = std::async(std::launch::async, [&] {
    std::thread other([&] {
      for (int i = 0; i < 1000; ++i) {
        q.job_executed(i % 2 == 0, "task", std::to_string(i));
        if (i % 100 == 0) r.conn->on_connected();
      }
    });
    for (int i = 0; i < 1000; ++i) {
      q.statistics("line " + std::to_string(i));
      q.save_config(static_cast<d_uint32_t>(i % 5), mq_config(std::to_string(i)));
      q.flush();
    }
    other.join();
    kern_n::runnable_t::cleanup_tls();
  });
  ASSERT_EQ(std::future_status::ready, reporters.wait_for(std::chrono::seconds(90))) << "deadlock";
  // Every report is answered in the end.
  auto count = [&](const char* word) {
    int n = 0;
    for (const std::string& l : r.client->handed()) n += mq_word(l) == word;
    return n;
  };
  // Each answer costs the client a thread, and a stat report waits for the
  // answers to everything handed over before it: on a loaded machine the
  // queue drains slowly, but it must not stand while reports wait. It
  // stands when 30 s bring no answer.
  std::size_t answered = 0;
  bool drained = false;
  while (!drained) {
    drained = vx_test::eventually(
        [&] { return q.empty() && count("STATISTICS") == 1000 && r.client->held() == 0; }, std::chrono::seconds(30));
    if (drained || r.client->answered.load() == answered) break;
    answered = r.client->answered.load();
  }
  done = true;
  responder.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(1000, count("STATISTICS"));
  EXPECT_EQ(1000, count("JOBEXECUTED"));
  EXPECT_EQ(1000, count("SAVECONFIG"));
}

TEST(MsgQueue, AnAnswerAfterTheAgentDroppedTheQueueIsHarmless) {
  mq_rig_t r;
  r.go_online();
  r.start().begin("u", 3, "root", 0, 0);
  r.queue->save_config(1, mq_config("v"));
  r.agent.holder<msg_queue_t>().set(nullptr);
  r.queue.reset();
  EXPECT_TRUE(r.client->answer(true));
  EXPECT_TRUE(r.client->answer(false));
}

TEST(MsgQueue, StopEnds) {
  struct stop_case_t {
    const char* name;
    std::function<void(mq_rig_t&)> during;
    const char* stored;
  };
  const std::vector<stop_case_t> cases = {
      {"at the limit with a silent server", [](mq_rig_t&) {}, "stat=BEGIN conf=5 jobx=0"},
      {"when the session ends after an invalidation",
       [](mq_rig_t& r) {
         r.conn->on_account_invalidated();
         r.go_offline();
       },
       "stat=BEGIN conf=5 jobx=0"},
      {"when the configuration comes back refused",
       [](mq_rig_t& r) {
         r.client->answer(true);   // BEGIN
         r.client->answer(false);  // SAVECONFIG
       },
       "stat= conf=5 jobx=0"},
  };
  for (const stop_case_t& c : cases) {
    SCOPED_TRACE(c.name);
    mq_rig_t r;
    r.options.stop_limit = std::chrono::milliseconds(300);
    if (std::string(c.name) != "at the limit with a silent server") r.options.stop_limit = std::chrono::hours(1);
    r.go_online();
    msg_queue_t& q = r.start();
    q.begin("u", 3, "root", 0, 0);
    q.save_config(5, mq_config("v"));
    std::future<void> stopped = r.stop_async();
    c.during(r);
    EXPECT_TRUE(mq_stopped_in_time(stopped));
    EXPECT_EQ(c.stored, r.stored());
  }
}

TEST(MsgQueue, StatisticsLinesThatCouldSplitACommandAreRefused) {
  mq_rig_t r;
  vx_test::capture_logger_t log(LL_ERROR);
  vx_test::root_logger_guard_t guard(&log);
  // One stored by an older agent is dropped as it loads.
  stat_queue_t old;
  old.push_back(stat_cmd_ptr(new statistics_cmd_t("u 1\r\nEND x")));
  old.push_back(stat_cmd_ptr(new statistics_cmd_t("u 2")));
  r.cache->store("stat-queue", queue_archive(old));
  msg_queue_t& q = r.start();
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) q.statistics(bad);
  q.statistics("");
  q.flush();
  int refused = 0;
  for (const std::string& t : log.texts()) refused += t == "[Msg queue] Invalid statistics line dropped";
  EXPECT_EQ(4, refused);
  EXPECT_EQ("stat=STATISTICS,STATISTICS conf- jobx-", r.stored());
}

// As root the cache creates no entry: the queue keeps its reports in memory
// and the cache says so once per entry, not once per report.
TEST(MsgQueue, AsRootTheRefusalIsLoggedOncePerEntry) {
  mq_rig_t r(true);
  vx_test::capture_logger_t log(LL_ERROR);
  vx_test::root_logger_guard_t guard(&log);
  msg_queue_t& q = r.start();
  for (int i = 0; i < 3; ++i) {
    q.statistics("s");
    q.job_executed(true, "t", "m");
    q.flush();
  }
  EXPECT_EQ(2u, log.texts().size()) << mq_join(log.texts());
  EXPECT_EQ("stat- conf- jobx-", r.stored());
}

// Reports after the first write go to the entry's journal: the entry stays
// as it is until the journal outgrows it, then is written whole and the
// journal starts again. Removals are journalled too, so a restart brings
// back neither an accepted report nor a gap.
struct mq_file_t {
  ino_t ino = 0;
  off_t size = -1;
};

mq_file_t mq_file(const std::string& path) {
  struct stat st;
  mq_file_t f;
  if (::stat(path.c_str(), &st) == 0) {
    f.ino = st.st_ino;
    f.size = st.st_size;
  }
  return f;
}

TEST(MsgQueue, ReportsAreAppendedToAJournalThatIsCompactedOnceItOutgrowsTheEntry) {
  mq_rig_t r;
  msg_queue_t& q = r.start();
  const std::string entry = r.dir / "cache/stat-queue";
  const std::string journal = r.dir / "cache/stat-queue.journal";
  const std::string pad(2000, 'p');
  q.statistics("s0 " + pad);
  q.flush();
  const mq_file_t first = mq_file(entry);
  ASSERT_LT(0, first.size);
  EXPECT_EQ(-1, mq_file(journal).size);
  // Each report grows the journal, never the entry, up to the journal's
  // floor (64 KiB: some 30 of these).
  int n = 1;
  off_t last = 0;
  for (; n < 200; ++n) {
    q.statistics("s" + std::to_string(n) + " " + pad);
    q.flush();
    const mq_file_t e = mq_file(entry);
    const mq_file_t j = mq_file(journal);
    if (e.ino != first.ino) break;
    ASSERT_EQ(first.size, e.size) << n;
    ASSERT_GT(j.size, last) << n;
    last = j.size;
  }
  EXPECT_GT(n, 30);
  EXPECT_LT(n, 40);
  EXPECT_GE(last, 64 << 10);
  EXPECT_EQ(-1, mq_file(journal).size);
  // From then on the entry, now larger, has to be outgrown in its turn.
  const mq_file_t second = mq_file(entry);
  for (int i = 0; i < 20; ++i) {
    q.statistics("t" + std::to_string(i) + " " + pad);
    q.flush();
  }
  EXPECT_EQ(second.ino, mq_file(entry).ino);
  // Killed and started again: everything, in order, from entry and journal.
  const std::string before = r.stored();
  EXPECT_EQ(n + 1 + 20, static_cast<int>(std::count(before.begin(), before.end(), ',')) + 1) << before;
  msg_queue_t& again = r.restart();
  r.go_online();
  r.conn->on_connected();
  EXPECT_EQ("STATISTICS", r.client->words());
  ASSERT_TRUE(r.client->answer(true));
  (void)again;
  ASSERT_TRUE(r.client->handed_reach(2));
  const std::vector<std::string> handed = r.client->handed();
  ASSERT_EQ(2u, handed.size());
  EXPECT_NE(std::string::npos, handed[0].find(" s0 ")) << handed[0];
  EXPECT_NE(std::string::npos, handed[1].find(" s1 ")) << handed[1];
}

// A report the server accepted leaves the stored queue as it is accepted,
// not with the next report: killed then, the agent sends again only what
// was still with the server.
TEST(MsgQueue, AcceptedReportsLeaveTheStoredQueuesWithoutAnotherReport) {
  mq_rig_t r;
  r.go_online();
  msg_queue_t& q = r.start();
  q.statistics("u a");
  q.statistics("u b");
  q.statistics("u c");
  q.flush();  // the first write: the entry whole
  q.save_config(7, mq_config("one"));
  q.save_config(8, mq_config("two"));
  q.job_executed(true, "t", "m");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.client->answer(true));  // a, 7 and 8
  auto stored_as = [&r](const std::string& want) {
    return vx_test::eventually([&] { return r.stored() == want; }, std::chrono::seconds(30));
  };
  EXPECT_TRUE(stored_as("stat=STATISTICS,STATISTICS conf= jobx=1")) << r.stored();
  EXPECT_LT(0, mq_file(r.dir / "cache/stat-queue.journal").size);
  EXPECT_LT(0, mq_file(r.dir / "cache/conf-queue.journal").size);
  // Killed: the job's report and b were with the server; c waited.
  r.restart();
  r.conn->on_connected();
  EXPECT_EQ("JOBEXECUTED,STATISTICS", r.client->words());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.client->answer(true));
  const std::vector<std::string> handed = r.client->handed();
  ASSERT_EQ(3u, handed.size()) << mq_join(handed);
  EXPECT_NE(std::string::npos, handed[1].find(" u b")) << handed[1];
  EXPECT_NE(std::string::npos, handed[2].find(" u c")) << handed[2];
  // Everything accepted and killed again: nothing comes back.
  EXPECT_TRUE(stored_as("stat= conf= jobx=0")) << r.stored();
  r.restart();
  r.conn->on_connected();
  EXPECT_EQ("", r.client->words());
}

TEST(MsgQueue, StopWritesEveryEntryWholeAndDropsTheJournals) {
  mq_rig_t r;
  msg_queue_t& q = r.start();
  q.statistics("u a");
  q.job_executed(true, "t", "m");
  q.flush();
  q.statistics("u b");
  q.job_executed(false, "t2", "m");
  q.flush();
  EXPECT_LT(0, mq_file(r.dir / "cache/stat-queue.journal").size);
  q.stop();
  for (const char* name : {"stat-queue", "conf-queue", "jobx-queue"}) {
    EXPECT_LT(0, mq_file(r.dir / ("cache/" + std::string(name))).size) << name;
    EXPECT_EQ(-1, mq_file(r.dir / ("cache/" + std::string(name) + ".journal")).size) << name;
  }
  // The entries alone hold the queues, in the form earlier agents read.
  std::string text;
  stat_queue_t stat;
  r.cache->load("stat-queue", text);
  queue_from_archive(text, stat);
  EXPECT_EQ(2u, stat.size());
  jobx_queue_t jobx;
  r.cache->load("jobx-queue", text);
  queue_from_archive(text, jobx);
  EXPECT_EQ(2u, jobx.size());
}

// The real cache, counting the writes the queue makes.
class mq_counting_cache_t : public core_test::forwarding_cache_t {
 public:
  explicit mq_counting_cache_t(cache_t& real) : core_test::forwarding_cache_t(real) {}
  void store(const std::string& name, const std::string& text) override {
    ++writes;
    ++stores;
    core_test::forwarding_cache_t::store(name, text);
  }
  bool append(const std::string& name, const std::vector<std::string>& records, std::size_t& size,
              bool sync = true) override {
    ++writes;
    ++(sync ? synced : unsynced);
    return core_test::forwarding_cache_t::append(name, records, size, sync);
  }
  std::atomic<int> writes{0};
  std::atomic<int> stores{0};
  std::atomic<int> synced{0};
  std::atomic<int> unsynced{0};
};

// Components reporting at once share writes: a report that arrives while
// another is being written goes with the next write, whoever makes it.
TEST(MsgQueue, ConcurrentReportsShareWrites) {
  mq_rig_t r;
  boost::intrusive_ptr<mq_counting_cache_t> counting(new mq_counting_cache_t(*r.cache));
  r.install(counting.get());
  msg_queue_t& q = r.start();
  const int threads = 8, each = 20;
  std::vector<std::thread> reporters;
  for (int t = 0; t < threads; ++t)
    reporters.emplace_back([&q, t] {
      for (int i = 0; i < each; ++i) {
        q.statistics("c" + std::to_string(t) + "-" + std::to_string(i));
        q.flush();
      }
    });
  for (std::thread& t : reporters) t.join();
  EXPECT_LT(counting->writes.load(), threads * each);
  std::cout << "[ group ] " << threads * each << " reports from " << threads << " threads in " << counting->writes.load()
            << " writes\n";
  const std::string stored = r.stored();
  EXPECT_EQ(threads * each, static_cast<int>(std::count(stored.begin(), stored.end(), ',')) + 1) << stored;
  r.agent.holder<cache_t>().set(r.cache.get());
}

// A backlog delivered report by report: each removal is written without a
// sync (what a report being added pays), and the entry is not written whole
// for it: some 45 bytes of journal per report leave a large queue's entry
// far ahead.
TEST(MsgQueue, ABacklogDeliveredReportByReportIsNotRewrittenPerReport) {
  mq_rig_t r;
  boost::intrusive_ptr<mq_counting_cache_t> counting(new mq_counting_cache_t(*r.cache));
  r.install(counting.get());
  msg_queue_t& q = r.start();
  const int backlog = 1000;
  for (int i = 0; i < backlog; ++i) q.statistics("backlog " + std::to_string(i) + " " + std::string(200, 'p'));
  q.flush();
  const int stores = counting->stores.load(), synced = counting->synced.load();
  r.go_online();
  r.conn->on_connected();
  for (int i = 0; i < backlog; ++i) ASSERT_TRUE(r.client->answer(true)) << i;
  EXPECT_TRUE(vx_test::eventually([&] { return r.stored() == "stat= conf- jobx-"; }, std::chrono::seconds(60)))
      << r.stored().substr(0, 200);
  // Each report filed was appended on its own, so the journal the filing
  // left may be outgrown once during the delivery, not more.
  EXPECT_GE(stores + 1, counting->stores.load());
  EXPECT_EQ(synced, counting->synced.load());
  EXPECT_LT(0, counting->unsynced.load());
  std::cout << "[ removals ] " << backlog << " accepted reports in " << counting->unsynced.load()
            << " unsynced appends\n";
  r.restart();
  r.conn->on_connected();
  EXPECT_EQ("", r.client->words());
  r.agent.holder<cache_t>().set(r.cache.get());
}


// A queue started over stored reports stores them whole as it starts (the
// first write after a load must be whole), so that delivery's first
// removal is a short append: the second report does not wait for the
// whole queue to be written.
TEST(MsgQueue, AQueueLoadedAtTheStartIsStoredBeforeItsFirstHandOver) {
  mq_rig_t r;
  boost::intrusive_ptr<mq_counting_cache_t> counting(new mq_counting_cache_t(*r.cache));
  r.install(counting.get());
  msg_queue_t& first = r.start();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(first.statistics("stored " + std::to_string(i)));
  const int before = counting->stores.load();
  r.restart();
  const int started = counting->stores.load();
  EXPECT_EQ(before + 1, started);
  r.go_online();
  r.conn->on_connected();
  ASSERT_TRUE(r.client->answer(true));
  ASSERT_TRUE(r.client->answer(true));
  EXPECT_EQ(started, counting->stores.load());
  r.agent.holder<cache_t>().set(r.cache.get());
}


// The real cache, whose writes can be made to fail (as on a full disk or a
// folder gone) and whose unsynced appends (the removals of accepted
// reports) can be held until the test lets them go.
class mq_faulty_cache_t : public core_test::forwarding_cache_t {
 public:
  explicit mq_faulty_cache_t(cache_t& real) : core_test::forwarding_cache_t(real) {}
  void store(const std::string& name, const std::string& text) override {
    if (tried()) throw std::runtime_error("No space left on device");
    core_test::forwarding_cache_t::store(name, text);
  }
  bool append(const std::string& name, const std::vector<std::string>& records, std::size_t& size,
              bool sync = true) override {
    if (!sync) {
      std::unique_lock<std::mutex> l(m_);
      ++removals_begun;
      cv_.notify_all();
      cv_.wait(l, [this] { return !hold_removals; });
    }
    if (tried()) return false;
    return core_test::forwarding_cache_t::append(name, records, size, sync);
  }
  // Waits until n removal appends have begun.
  bool removals_reach(int n) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return removals_begun >= n; });
  }
  void set_hold(bool hold) {
    std::lock_guard<std::mutex> l(m_);
    hold_removals = hold;
    cv_.notify_all();
  }
  std::atomic<bool> failing{false};
  std::atomic<int> failed{0};

 private:
  bool tried() {
    if (!failing) return false;
    ++failed;
    if (on_failure) on_failure();
    return true;
  }

 public:
  // Runs as a write fails, before it returns.
  std::function<void()> on_failure;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int removals_begun = 0;
  bool hold_removals = false;
};

// A report is taken only once it is stored: while the cache fails, every
// kind whose caller is told is refused, leaves its queue (a replaced
// configuration report stands again) and is not sent; the failures are
// logged once per burst, and a pause after a failed store refuses reports
// without trying again.
TEST(MsgQueue, AReportThatIsNotStoredIsRefusedAndNeverSent) {
  struct row_t {
    const char* name;
    std::chrono::milliseconds backoff;
  };
  const row_t rows[] = {{"each tried", std::chrono::milliseconds(0)}, {"put off", std::chrono::hours(1)}};
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    vx_test::capture_logger_t log;
    vx_test::root_logger_guard_t guard(&log);
    mq_rig_t r;
    boost::intrusive_ptr<mq_faulty_cache_t> faulty(new mq_faulty_cache_t(*r.cache));
    r.install(faulty.get());
    r.options.store_backoff = row.backoff;
    msg_queue_t& q = r.start();
    EXPECT_TRUE(q.statistics("u kept"));
    EXPECT_TRUE(q.save_config(7, mq_config("one")));
    faulty->failing = true;
    virus_record_t v;
    v.infection = "EICAR";
    v.object = "/lost";
    EXPECT_FALSE(q.statistics("u lost"));
    const int first = faulty->failed.load();
    EXPECT_LT(0, first);
    EXPECT_EQ("000", mq_bits({q.viruses("u", 12, "root", {v, v}), q.save_config(7, mq_config("two")),
                              q.begin("lost", 12, "root", 1, 2)}));
    // Tried for each request, or not at all during the pause.
    if (row.backoff.count() == 0)
      EXPECT_LE(first + 3, faulty->failed.load());
    else
      EXPECT_EQ(first, faulty->failed.load());
    faulty->failing = false;
    if (row.backoff.count() == 0) {
      EXPECT_TRUE(q.statistics("u after"));
      EXPECT_TRUE(log.any_contains("Message queues stored again after 4 failed stores; 5 reports were refused"));
      EXPECT_EQ("stat=STATISTICS,STATISTICS conf=7 jobx-", r.stored());
    } else {
      EXPECT_FALSE(q.statistics("u after"));
    }
    int failed_lines = 0;
    for (const std::string& t : log.texts()) failed_lines += t.find("Failed to store") != std::string::npos;
    EXPECT_EQ(1, failed_lines);
    // Online: only what was taken goes out, the configuration as first
    // stored.
    r.go_online();
    r.client->clear();
    r.conn->on_connected();
    std::vector<std::string> sent;
    for (int i = 0; i < (row.backoff.count() == 0 ? 3 : 2); ++i) {
      ASSERT_TRUE(r.client->answer(true)) << i;
      sent = r.client->handed();
    }
    std::string all = mq_join(sent);
    EXPECT_EQ(std::string::npos, all.find("lost")) << all;
    EXPECT_EQ(std::string::npos, all.find("two")) << all;
    EXPECT_NE(std::string::npos, all.find("one")) << all;
    EXPECT_NE(std::string::npos, all.find("u kept")) << all;
    q.stop();
    r.agent.holder<cache_t>().set(r.cache.get());
  }
}

// The stat queue hands its next report over only once the removal of the
// one accepted before it is written: killed in between, the agent sends
// again only the report whose answer was on its way.
TEST(MsgQueue, TheNextReportWaitsForTheRemovalBeforeIt) {
  mq_rig_t r;
  boost::intrusive_ptr<mq_faulty_cache_t> faulty(new mq_faulty_cache_t(*r.cache));
  r.install(faulty.get());
  msg_queue_t& q = r.start();
  ASSERT_TRUE(q.statistics("u a"));
  ASSERT_TRUE(q.statistics("u b"));
  r.go_online();
  r.client->clear();
  r.conn->on_connected();
  faulty->set_hold(true);
  // The answer's thread may write the removal itself: it waits there too.
  std::future<bool> answered = std::async(std::launch::async, [&r] { return r.client->answer(true); });
  // The removal's append has begun and is held: b has not gone out.
  ASSERT_TRUE(faulty->removals_reach(1));
  EXPECT_EQ(0u, r.client->held());
  EXPECT_EQ(1u, r.client->handed().size());
  faulty->set_hold(false);
  ASSERT_TRUE(answered.get());
  ASSERT_TRUE(r.client->answer(true));
  const std::vector<std::string> handed = r.client->handed();
  ASSERT_EQ(2u, handed.size());
  EXPECT_NE(std::string::npos, handed[1].find("u b")) << handed[1];
  q.stop();
  r.agent.holder<cache_t>().set(r.cache.get());
}

// A fault of the cache's folder that the test places and lifts itself.
struct mq_store_fault_t {
  const char* name;
  // Run once in the child before anything is made (false: cannot run).
  std::function<bool()> prepare;
  std::function<void(const std::string& cache_dir)> place;
  std::function<void(const std::string& cache_dir)> lift;
};

// What the server got of ENDs and a JOBEXECUTED filed while the store
// fails, with the answers of the calls: "taken|stat lines|jobx words|log".
std::string mq_unanswered_reports_run(const mq_store_fault_t& fault) {
  vx_test::capture_logger_t log;
  vx_test::root_logger_guard_t guard(&log);
  mq_rig_t r;
  r.options.store_backoff = std::chrono::milliseconds(20);
  r.start();
  const std::string cache_dir = r.dir / "cache";
  r.go_online();
  r.conn->on_connected();
  // Three components begin; the server accepts their BEGINs.
  std::string taken;
  for (const char* uuid : {"c1", "c2", "c3"}) {
    taken += r.queue->begin(uuid, 12, "root", 1, 2) ? '1' : '0';
    if (!r.client->answer(true)) return "BEGIN " + std::string(uuid) + " not handed over";
  }
  // Started again, so that the next write is of the whole queue: a
  // journal the cache holds open takes appends in a read-only folder.
  r.queue->flush();
  msg_queue_t& q = r.restart();
  r.conn->on_connected();
  fault.place(cache_dir);
  taken += '|';
  for (const char* uuid : {"c1", "c2", "c3"}) taken += q.end(uuid, 12, 0) ? '1' : '0';
  // A component told "not taken" is refused as before; its END is kept.
  taken += q.begin("c4", 12, "root", 1, 2) ? '1' : '0';
  taken += q.end("c4", 12, 0) ? '1' : '0';
  taken += q.job_executed(true, "nightly", "done") ? '1' : '0';
  // Not stored, so not handed over.
  const std::size_t before = r.client->handed().size();
  fault.lift(cache_dir);
  // Nothing else comes: the queue stores them on its own and they go out.
  for (int i = 0; i < 5; ++i)
    if (!r.client->answer(true)) break;
  std::string stat, jobx;
  const std::vector<std::string> handed = r.client->handed();
  for (std::size_t i = before; i < handed.size(); ++i) {
    const std::string word = mq_word(handed[i]);
    std::string& to = word == "JOBEXECUTED" ? jobx : stat;
    std::string who;
    for (const char* uuid : {"c1", "c2", "c3", "c4"})
      if (handed[i].find(std::string(" ") + uuid + " ") != std::string::npos) who = std::string(" ") + uuid;
    to += (to.empty() ? "" : ",") + word + who;
  }
  const bool logged = log.any_contains("END report kept unstored") &&
                      log.any_contains("reports kept unstored meanwhile are stored now");
  q.stop();
  return taken + "|" + std::to_string(before) + "|" + stat + "|" + jobx + "|" + (logged ? "logged" : "not logged");
}

// Runs a row in a child (a fault may change the whole process, or its
// user) and returns what it printed.
std::string mq_in_child(const std::function<std::string()>& run, const std::function<bool()>& prepare) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(out[0]);
    const std::string text = prepare && !prepare() ? std::string("cannot prepare") : run();
    const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " [child status " + std::to_string(status) + "]";
  return text;
}

// ENDs and JOBEXECUTEDs, whose callers are told nothing, filed while the
// cache cannot store: they are kept in order, not handed over, and stored
// and delivered once the store works again, with no other report to
// prompt it. A BEGIN is still refused to its component.
TEST(MsgQueue, UnansweredReportsFiledWhileTheStoreFailsArriveOnceItWorks) {
  // Another process holds the cache's lock file.
  int lock_fd = -1;
  const mq_store_fault_t lock_held{
      "lock held", nullptr,
      [&](const std::string& dir) {
        lock_fd = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(lock_fd, LOCK_EX);
      },
      [&](const std::string&) { ::close(lock_fd); }};
  // A file size limit stands in for a full disk: every write that grows a
  // file fails.
  struct rlimit saved {};
  const mq_store_fault_t full{
      "disk full",
      [&] { return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::getrlimit(RLIMIT_FSIZE, &saved) == 0; },
      [&](const std::string&) {
        struct rlimit low = saved;
        low.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &low);
      },
      [&](const std::string&) { ::setrlimit(RLIMIT_FSIZE, &saved); }};
  // The folder read-only, for a user who is not root.
  const mq_store_fault_t read_only{"read-only", [] { return ::geteuid() != 0 || vx_test::become_nobody(); },
                                   [](const std::string& dir) { ::chmod(dir.c_str(), 0500); },
                                   [](const std::string& dir) { ::chmod(dir.c_str(), 0700); }};
  for (const mq_store_fault_t* fault : {&lock_held, &full, &read_only}) {
    SCOPED_TRACE(fault->name);
    EXPECT_EQ("111|111011|0|END c1,END c2,END c3,END c4|JOBEXECUTED|logged",
              mq_in_child([fault] { return mq_unanswered_reports_run(*fault); }, fault->prepare));
  }
}

// Whether this thread is the one that stops the queue.
thread_local bool mq_on_stopping_thread = false;

// END and JOBEXECUTED reports kept unstored as the agent stops: a stop
// whose write fails tries it again after each pause within its limit. A
// fault that clears meanwhile costs nothing; one that outlasts the stop
// loses them, and the log counts them.
TEST(MsgQueue, AStopWhileTheStoreFailsStoresTheKeptReportsOnceItWorks) {
  struct row_t {
    const char* name;
    bool clears;
    const char* stored;
    bool lost_logged;
  };
  const row_t rows[] = {
      {"the fault clears during the stop", true, "stat=BEGIN,BEGIN,END,END conf= jobx=1", false},
      {"the fault outlasts the stop", false, "stat=BEGIN,BEGIN conf- jobx-", true},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.name);
    vx_test::capture_logger_t log;
    vx_test::root_logger_guard_t guard(&log);
    mq_rig_t r;
    boost::intrusive_ptr<mq_faulty_cache_t> faulty(new mq_faulty_cache_t(*r.cache));
    r.install(faulty.get());
    r.options.store_backoff = std::chrono::milliseconds(20);
    r.options.stop_limit = row.clears ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(500);
    msg_queue_t& q = r.start();
    ASSERT_TRUE(q.begin("c1", 12, "root", 1, 2));
    ASSERT_TRUE(q.begin("c2", 12, "root", 1, 2));
    // The stop's own first write fails; the fault clears only then, or
    // never.
    std::atomic<int> stop_writes_failed{0};
    faulty->on_failure = [&] {
      if (!mq_on_stopping_thread) return;
      if (++stop_writes_failed == 1 && row.clears) faulty->failing = false;
    };
    faulty->failing = true;
    ASSERT_TRUE(q.end("c1", 12, 0));
    ASSERT_TRUE(q.end("c2", 12, 0));
    ASSERT_TRUE(q.job_executed(true, "nightly", "done"));
    std::thread stopping([&q] {
      mq_on_stopping_thread = true;
      q.stop();
    });
    stopping.join();
    EXPECT_LE(1, stop_writes_failed.load());
    EXPECT_EQ(row.lost_logged, log.any_contains("2 END and 1 JOBEXECUTED reports kept unstored are lost"))
        << mq_join(log.texts());
    faulty->failing = false;
    faulty->on_failure = nullptr;
    r.restart();
    EXPECT_EQ(row.stored, r.stored());
  }
}

// A configuration report the server accepts while the one that replaced
// it fails to be stored does not stand again: it is done with, so the
// stop does not wait for its answer and the stored queue drops it.
TEST(MsgQueue, AConfigurationAcceptedWhileItsReplacementIsNotStoredIsDone) {
  mq_rig_t r;
  boost::intrusive_ptr<mq_faulty_cache_t> faulty(new mq_faulty_cache_t(*r.cache));
  r.install(faulty.get());
  r.options.store_backoff = std::chrono::milliseconds(0);
  msg_queue_t& q = r.start();
  r.go_online();
  r.conn->on_connected();
  ASSERT_TRUE(q.save_config(7, mq_config("one")));
  ASSERT_TRUE(r.client->handed_reach(1));
  bool answered = false;
  faulty->on_failure = [&] {
    if (!answered) answered = r.client->answer(true);
  };
  faulty->failing = true;
  EXPECT_FALSE(q.save_config(7, mq_config("two")));
  ASSERT_TRUE(answered);
  faulty->failing = false;
  faulty->on_failure = nullptr;
  ASSERT_TRUE(q.statistics("u after"));
  EXPECT_EQ("stat=STATISTICS conf= jobx-", r.stored());
  // The statistics report is with the client, and the server takes it: a
  // report dropped unanswered would stay the stat queue's head, which the
  // remover (woken by the failed store) may hand over again at any time.
  ASSERT_TRUE(r.client->handed_reach(2));
  ASSERT_TRUE(r.client->answer(true));
  EXPECT_TRUE(vx_test::eventually([&] { return r.stored() == "stat= conf= jobx-"; }, std::chrono::seconds(30)))
      << r.stored();
  // The session stays up: a stop that waited for an answer would take
  // its whole limit.
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::future<void> stopped = r.stop_async();
  ASSERT_TRUE(mq_stopped_in_time(stopped));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  r.agent.holder<cache_t>().set(r.cache.get());
}

// Runs at_end as the thread that set it ends.
struct mq_thread_end_t {
  ~mq_thread_end_t() {
    if (at_end) at_end();
  }
  std::function<void()> at_end;
};
thread_local mq_thread_end_t mq_thread_end;

// The agent drops the queue while the remover works: the remover's
// reference is the last, so the queue is destroyed on the remover's thread,
// which then ends without touching it again.
TEST(MsgQueue, AQueueDroppedWhileTheRemoverWorksGoesOnTheRemoversThread) {
  struct shared_t {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, let_go = false, ended = false;
  };
  const auto shared = std::make_shared<shared_t>();
  mq_rig_t r;
  // The first time the remover holds its reference, it waits for the test.
  r.options.remover_holds = [shared] {
    std::unique_lock<std::mutex> l(shared->m);
    if (shared->holding) return;
    shared->holding = true;
    // Not a reference: the test waits for it, and counts the references.
    shared_t* const s = shared.get();
    mq_thread_end.at_end = [s] {
      std::lock_guard<std::mutex> e(s->m);
      s->ended = true;
      s->cv.notify_all();
    };
    shared->cv.notify_all();
    shared->cv.wait(l, [&] { return shared->let_go; });
  };
  r.go_online();
  // Answered during its own hand-over, the report's removal is the
  // remover's to write.
  r.client->not_tracked.insert("NOINFECTION");
  msg_queue_t& q = r.start();
  r.options.remover_holds = nullptr;  // the queue's own copy only
  ASSERT_TRUE(q.virus("u1", 3, 0, 1, 8, "EICAR", "/o", "", "root"));
  std::unique_lock<std::mutex> l(shared->m);
  if (!shared->cv.wait_for(l, std::chrono::seconds(30), [&] { return shared->holding; })) {
    shared->let_go = true;  // should it come late
    l.unlock();
    FAIL() << "the remover never ran";
  }
  l.unlock();
  // Returns at once: the remover holds a reference, and waits.
  r.agent.holder<msg_queue_t>().set(nullptr);
  r.queue.reset();
  l.lock();
  shared->let_go = true;
  shared->cv.notify_all();
  EXPECT_TRUE(shared->cv.wait_for(l, std::chrono::seconds(30), [&] { return shared->ended; }));
  l.unlock();
  // The queue is gone (and its options with it) by the time its remover ended.
  EXPECT_EQ(1, shared.use_count());
  EXPECT_EQ("-VIRUS", r.client->words());
  EXPECT_EQ("stat= conf- jobx-", r.stored());
}

// The real cache, whose writes of one entry wait while the test holds a
// gate shut.
class mq_gated_cache_t : public core_test::forwarding_cache_t {
 public:
  mq_gated_cache_t(cache_t& real, const std::string& entry) : core_test::forwarding_cache_t(real), entry_(entry) {}
  void store(const std::string& name, const std::string& text) override {
    pass(name);
    core_test::forwarding_cache_t::store(name, text);
  }
  bool append(const std::string& name, const std::vector<std::string>& records, std::size_t& size,
              bool sync = true) override {
    pass(name);
    return core_test::forwarding_cache_t::append(name, records, size, sync);
  }
  void set_shut(bool shut) {
    std::lock_guard<std::mutex> l(m_);
    shut_ = shut;
    cv_.notify_all();
  }
  // Waits until a write waits at the gate.
  bool write_waits() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return waiting_ > 0; });
  }

 private:
  void pass(const std::string& name) {
    if (name != entry_) return;
    std::unique_lock<std::mutex> l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [this] { return !shut_; });
    --waiting_;
  }
  const std::string entry_;
  std::mutex m_;
  std::condition_variable cv_;
  bool shut_ = false;
  int waiting_ = 0;
};

// A queue hands its next report over once the removal before it is
// written, whoever writes it. Here the stat queue's removal waits for a
// job report's write at work, and the answer to another job report then
// writes it, before the remover (woken for it) looks: the remover finds
// nothing to write, and the next statistics report must go out all the
// same, with nothing more filed or answered.
TEST(MsgQueue, AWriteThatSettlesARemovalResumesItsQueue) {
  struct remover_gate_t {
    std::mutex m;
    std::condition_variable cv;
    bool hold = true, looked = false;
    void release() {
      std::lock_guard<std::mutex> l(m);
      hold = false;
      cv.notify_all();
    }
  };
  const auto gate = std::make_shared<remover_gate_t>();
  // Let go however the test ends, before the rig stops the queue.
  struct releaser_t {
    std::shared_ptr<remover_gate_t> gate;
    ~releaser_t() { gate->release(); }
  };
  mq_rig_t r;
  const releaser_t releaser{gate};
  boost::intrusive_ptr<mq_gated_cache_t> gated(new mq_gated_cache_t(*r.cache, "jobx-queue"));
  r.install(gated.get());
  // The remover starts with the first removal, and waits as it first looks.
  r.options.remover_looks = [gate] {
    std::unique_lock<std::mutex> l(gate->m);
    gate->looked = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return !gate->hold; });
  };
  msg_queue_t& q = r.start();
  r.go_online();
  r.conn->on_connected();
  ASSERT_TRUE(q.statistics("u s1"));
  ASSERT_TRUE(q.statistics("u s2"));
  ASSERT_TRUE(q.job_executed(true, "j1", "done"));
  ASSERT_TRUE(r.client->handed_reach(2));  // s1, then j1
  // A second job report's write is at work (it holds the writer's turn).
  gated->set_shut(true);
  std::future<bool> j2 = std::async(std::launch::async, [&q] { return q.job_executed(true, "j2", "done"); });
  ASSERT_TRUE(gated->write_waits());
  // s1 accepted: its removal is left for the remover, which waits.
  ASSERT_TRUE(r.client->answer(true));
  {
    std::unique_lock<std::mutex> l(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate->looked; }));
  }
  gated->set_shut(false);
  ASSERT_TRUE(j2.get());
  ASSERT_TRUE(r.client->handed_reach(3));  // j2
  // j1 accepted: its own write takes s1's removal with it.
  ASSERT_TRUE(r.client->answer(true));
  gate->release();
  ASSERT_TRUE(r.client->handed_reach(4)) << mq_join(r.client->handed());
  EXPECT_NE(std::string::npos, r.client->handed()[3].find("u s2")) << r.client->handed()[3];
}

}  // namespace msg_queue_test
