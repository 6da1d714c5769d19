#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/intrusive_ptr.hpp>
#include <future>
#include <mutex>
#include <tuple>

#include "agent/assembly/hookups.h"
#include "agent/core/cache.h"
#include "agent/interfaces/scanner.h"
#include "agent/jobs/schedule_archive.h"
#include "agent/interfaces/scheduler.h"
#include "agent/interfaces/msg_queue.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/support.h"

namespace scheduler_test {

namespace bp = boost::posix_time;
using scheduler::ptime;

// Local time that a test sets; it then runs on with the real clock.
class test_clock_t {
 public:
  void set(const ptime& t) {
    std::lock_guard<std::mutex> g(mutex_);
    base_ = t;
    start_ = std::chrono::steady_clock::now();
  }
  void advance(const bp::time_duration& d) { set(now() + d); }
  ptime now() {
    std::lock_guard<std::mutex> g(mutex_);
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    return base_ + bp::seconds(s.count());
  }

 private:
  std::mutex mutex_;
  ptime base_;
  std::chrono::steady_clock::time_point start_;
};

typedef std::tuple<bool, std::string, std::string> report_t;

// Keeps the job reports; safe from any thread.
class msg_queue_double_t : public msg_queue_t {
 public:
  void configure(config_t&) override {}
  bool empty() override { return true; }
  bool begin(const std::string&, d_uint32_t, const std::string&, d_uint32_t, d_uint32_t) override { return true; }
  bool end(const std::string&, d_uint32_t, d_uint32_t) override { return true; }
  bool save_config(d_uint32_t, const app_config_t&) override { return true; }
  bool virus(const std::string&, d_uint32_t, d_uint32_t, d_uint32_t, d_uint32_t, const std::string&,
             const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  bool statistics(const std::string&) override { return true; }
  bool job_executed(bool ok, const std::string& job, const std::string& result) override {
    std::lock_guard<std::mutex> g(mutex_);
    reports_.emplace_back(ok, job, result);
    changed_.notify_all();
    return true;
  }
  bool wait_count(std::size_t n) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, jobs_test::event_wait, [&] { return reports_.size() >= n; });
  }
  std::vector<report_t> reports() {
    std::lock_guard<std::mutex> g(mutex_);
    return reports_;
  }
  std::size_t count(const report_t& r) {
    std::lock_guard<std::mutex> g(mutex_);
    return std::count(reports_.begin(), reports_.end(), r);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<report_t> reports_;
};

// Schedule texts: one item per call, records of six tokens.
class text_t {
 public:
  text_t& item(const std::string& id, unsigned state, const std::string& action,
               const std::string& time) {
    add("Job State " + id + " 1 %Z " + std::to_string(state));
    for (const std::string& r : split(action)) add("Action " + with_id(r, id));
    for (const std::string& r : split(time)) add("Time " + with_id(r, id));
    return *this;
  }
  std::string str() const { return std::to_string(count_) + body_; }

 private:
  // "Param type text number" records separated by "|".
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string::size_type from = 0, at;
    while ((at = s.find('|', from)) != std::string::npos) {
      out.push_back(s.substr(from, at - from));
      from = at + 1;
    }
    out.push_back(s.substr(from));
    return out;
  }
  static std::string with_id(const std::string& rec, const std::string& id) {
    const std::string::size_type sp = rec.find(' ');
    return rec.substr(0, sp) + " " + id + rec.substr(sp);
  }
  void add(const std::string& rec) {
    body_ += " " + rec;
    ++count_;
  }
  std::string body_;
  int count_ = 0;
};

std::string log_action(const std::string& name, const std::string& message) {
  return "Class 0 log_job_t 0|Name 0 " + name + " 0|Log 0 " + message + " 0";
}
std::string run_action(const std::string& name, bool sync, const std::string& path,
                       const std::string& args) {
  return "Class 0 run_job_t 0|Name 0 " + name + " 0|Synchronous 2 %Z " + (sync ? "1" : "0") +
         "|Path 0 " + path + " 0|Args 0 " + args + " 0";
}
const std::string at_start = "Class 0 at_start_job_t 0";
const std::string at_end = "Class 0 at_end_job_t 0";
std::string daily(unsigned hour, unsigned minute) {
  return "Class 0 daily_job_t 0|Hour 1 %Z " + std::to_string(hour) + "|Minute 1 %Z " +
         std::to_string(minute);
}
std::string every(unsigned minutes) {
  return "Class 0 every_N_mins_job_t 0|Every 1 %Z " + std::to_string(minutes);
}

const std::string worked_example =
    "7 Job State 12 1 %Z 1 Action Class 12 0 log_job_t 0 Action Name 12 0 nightly 0 Action Log 12 "
    "0 good%Smorning 0 Time Class 12 0 daily_job_t 0 Time Hour 12 1 %Z 3 Time Minute 12 1 %Z 30";

ptime at(const char* t) { return bp::time_from_string(t); }

class Scheduler : public vx_test::temp_dir_test_t {
 protected:
  Scheduler()
      : temp_dir_test_t("vexil_sched_"), connector(agent), server("local:/tmp/vexil-s.sock") {}

  void SetUp() override {
    temp_dir_test_t::SetUp();
    ASSERT_EQ(0, ::mkdir(path("cache").c_str(), 0700));
    put("vexil-rozad", vx_test::read_file(std::string(VEXIL_TEST_SOURCE_DIR "/../testbed") + "/rozad_double.sh"));
    ::chmod(path("vexil-rozad").c_str(), 0755);
    ::setenv("ROZAD_DOUBLE_INPUT", path("input").c_str(), 1);
    ::setenv("ROZAD_DOUBLE_MODE", "exit", 1);
    ::setenv("ROZAD_DOUBLE_CODE", "0", 1);
    clock.set(at("2024-04-02 03:29:59"));
    agent.start();
    cache.reset(cache_t::create(agent, path("cache"), false));
    config.set("EnterpriseMode/CacheDir", "test", path("cache"));
    cache->configure(config);
    pm.reset(process_mgr_t::create(agent));
    pm->configure(config);
    pm->started = true;
    scanner.reset(scanner_t::create(agent, path("vexil-rozad"), std::chrono::milliseconds(300)));
    agent.holder<cache_t>().set(cache.get());
    agent.holder<process_mgr_t>().set(pm.get());
    agent.holder<connector_t>().set(&connector);
    agent.holder<server_t>().set(&server);
    agent.holder<msg_queue_t>().set(&queue);
    agent.holder<scanner_t>().set(scanner.get());
    scanner->configure(config);
    cache->init();
    cache_hookup = hook_cache_to_link(agent, *cache);  // as the agent makes it
  }
  void TearDown() override {
    if (sched && sched->started) sched->stop();
    sched.reset();
    scanner->stop();
    pm->stop();
    agent.on_io([] {});
    agent.stop();
    temp_dir_test_t::TearDown();
  }

  // A new scheduler, started as the agent starts it.
  void start(std::chrono::milliseconds stop_wait = std::chrono::seconds(2)) {
    sched.reset(scheduler_t::create(
        agent, [this] { return clock.now(); }, stop_wait));
    agent.holder<scheduler_t>().set(sched.get());
    sched->init();
    sched->configure(config);
    sched->started = true;
  }
  void stop() {
    sched->stop();
    sched->started = false;
  }
  bool has_entry(const char* name) {
    return ::access(path("cache/" + std::string(name)).c_str(), F_OK) == 0;
  }
  std::set<scheduler::periodic_job_ptr_t> stored_periodic() {
    std::set<scheduler::periodic_job_ptr_t> set;
    scheduler::load_job_set(*cache, scheduler::periodic_schedule_entry, set);
    return set;
  }

  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  jobs_test::connector_double_t connector;
  jobs_test::server_double_t server;
  msg_queue_double_t queue;
  test_clock_t clock;
  config_t config;
  boost::intrusive_ptr<cache_t> cache;
  boost::signals2::scoped_connection cache_hookup;
  boost::intrusive_ptr<process_mgr_t> pm;
  boost::intrusive_ptr<scanner_t> scanner;
  boost::intrusive_ptr<scheduler_t> sched;
};

TEST_F(Scheduler, RunsTheServersScheduleWhenDue) {
  start();
  EXPECT_STREQ("Scheduler", sched->name());
  clock.set(at("2024-04-02 03:29:59"));
  connector.raise_schedule(worked_example);
  EXPECT_TRUE(has_entry("start-schedule"));
  EXPECT_TRUE(has_entry("end-schedule"));
  EXPECT_TRUE(has_entry("periodic-schedule"));
  ASSERT_EQ(1u, stored_periodic().size());
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Scheduler] Starting scheduling"));
  // Due at 03:30, a second later.
  ASSERT_TRUE(queue.wait_count(1));
  EXPECT_EQ(report_t(true, "nightly", ""), queue.reports()[0]);
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Scheduler] Sheduled log message: good morning"));
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Scheduler] Job \"nightly\" has to be run now"));
  EXPECT_GE(clock.now(), at("2024-04-02 03:30:00"));
  stop();
  // Stored with its new times.
  auto stored = stored_periodic();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(at("2024-04-03 03:30:00"), (*stored.begin())->next_run);
  EXPECT_EQ(at("2024-04-02 03:30:00").date(), (*stored.begin())->last_run.date());
  EXPECT_EQ(1u, queue.reports().size());
}

// A synchronous command that is due again while it runs is skipped and
// reported at each expiry; stop gives up on it after its wait.
TEST_F(Scheduler, StillRunningJobsAndStop) {
  start(std::chrono::seconds(1));
  connector.raise_schedule(
      text_t()
          .item("1", 1, run_action("sleeper", true, "/bin/sleep", "30"), every(1))
          .item("2", 1, log_action("bye", "stopping"), at_end)
          .str());
  // Due in a minute: move the clock on and let a connection failure re-arm
  // the timer.
  clock.advance(bp::minutes(1));
  connector.raise_connection_failed();
  ASSERT_TRUE(logs.log.wait_for(LL_DEBUG2, "[Process mgr] Sync run task sleeper is started"));
  for (std::size_t round = 1; round <= 2; ++round) {
    clock.advance(bp::minutes(1));
    connector.raise_connection_failed();
    ASSERT_TRUE(queue.wait_count(round));
    EXPECT_EQ(report_t(false, "sleeper", "Job is still running"), queue.reports().back());
    EXPECT_EQ(static_cast<int>(round),
              logs.log.count("[Scheduler] Job \"sleeper\" is still running, skipping"));
  }
  const ptime last = clock.now();
  stop();
  EXPECT_TRUE(logs.log.has(LL_DEBUG2, "[Scheduler] Aborting task sleeper"));
  EXPECT_TRUE(logs.log.has(LL_INFO, "[Scheduler] Sheduled log message: stopping"));
  EXPECT_EQ(1u, queue.count(report_t(true, "bye", "")));
  EXPECT_TRUE(
      logs.log.has(LL_WARNING, "[Scheduler] Failed to wait for task sleeper to finish, will kill"));
  auto stored = stored_periodic();
  ASSERT_EQ(1u, stored.size());
  const auto job = *stored.begin();
  EXPECT_LE(job->last_run, last);
  EXPECT_GE(job->last_run, last - bp::seconds(1));
  EXPECT_EQ(job->last_run + bp::minutes(1), job->next_run);
  EXPECT_FALSE(logs.log.any_contains("Failed to save schedule"));
}

TEST_F(Scheduler, RestartRunsStartAndMissedJobsOnce) {
  start();
  connector.raise_schedule(text_t()
                               .item("1", 1, log_action("hello", "first"), at_start)
                               .item("2", 3, log_action("catchup", "missed"), daily(12, 0))
                               .item("3", 1, log_action("plain", "not%Smissed"), daily(13, 0))
                               .str());
  // The first schedule starts scheduling: the at-start job runs.
  ASSERT_TRUE(queue.wait_count(1));
  EXPECT_EQ(report_t(true, "hello", ""), queue.reports()[0]);
  stop();
  sched.reset();

  // The agent was down over both run times.
  clock.set(at("2024-04-03 14:00:00"));
  start();
  agent.on_io([] {});
  EXPECT_EQ(1u, queue.reports().size());  // nothing runs before scheduling starts
  connector.raise_connection_failed();
  // hello and catchup run; plain is due at the timer's first expiry.
  ASSERT_TRUE(queue.wait_count(4));
  connector.raise_connection_failed();
  agent.on_io([] {});
  EXPECT_EQ(2u, queue.count(report_t(true, "hello", "")));
  EXPECT_EQ(1u, queue.count(report_t(true, "catchup", "")));
  EXPECT_EQ(1u, queue.count(report_t(true, "plain", "")));
  stop();
  for (const auto& job : stored_periodic()) {
    SCOPED_TRACE(job->name());
    EXPECT_EQ(at("2024-04-04 00:00:00").date(), job->next_run.date());
  }
}

TEST_F(Scheduler, RejectedTextAndAccountInvalidation) {
  start();
  connector.raise_schedule(text_t()
                               .item("1", 1, log_action("bye", "x"), at_end)
                               .item("2", 1, log_action("daily", "x"), daily(12, 0))
                               .str());
  const std::string before = get(path("cache/periodic-schedule"));
  connector.raise_schedule("1");
  EXPECT_TRUE(
      logs.log.has(LL_ERROR, "[Scheduler] Schedule parse failed: invalid number of tokens"));
  // No jobs: nothing runs at stop, and the cache keeps the last good schedule.
  stop();
  EXPECT_TRUE(queue.reports().empty());
  EXPECT_EQ(before, get(path("cache/periodic-schedule")));
  EXPECT_EQ(1u, stored_periodic().size());

  // The next start loads it; the account signal drops jobs and entries.
  sched.reset();
  start();
  cache->store("rights", "r");
  connector.raise_account_invalidated();
  EXPECT_FALSE(has_entry("periodic-schedule"));
  EXPECT_FALSE(has_entry("end-schedule"));
  EXPECT_FALSE(has_entry("rights"));
  stop();
  EXPECT_TRUE(queue.reports().empty());
  EXPECT_TRUE(stored_periodic().empty());
}

// A stored set that does not load is left out on its own and logged once
// with its entry; the others load and run, and the next store replaces it.
TEST_F(Scheduler, DamagedCacheAndReconfiguration) {
  cache->store("start-schedule", "22 serialization::archive 18 0 0 1 0 0 0 -1\n");
  cache->store("periodic-schedule", "22 serialization::archive 18 0 0 1 0 0 2 23 scheduler::rozad_task_t\n");
  std::set<scheduler::end_job_ptr_t> end{new scheduler::at_end_job_t};
  boost::intrusive_ptr<scheduler::log_task_t> task(new scheduler::log_task_t);
  task->name = "bye";
  task->message = "stopping";
  (*end.begin())->task = task;
  cache->store("end-schedule", scheduler::archive_text(end));
  start();
  EXPECT_TRUE(logs.log.wait_for_part(LL_WARNING,
                                     "[Scheduler] Failed to load schedule from cache: start-schedule: input stream "
                                     "error: a null pointer where a job is expected"));
  EXPECT_TRUE(
      logs.log.wait_for_part(LL_WARNING, "[Scheduler] Failed to load schedule from cache: periodic-schedule: "));
  // A reconfiguration loads nothing.
  cache->store("start-schedule", scheduler::archive_text(std::set<scheduler::start_job_ptr_t>()));
  sched->configure(config);
  int warnings = 0;
  for (const auto& l : logs.log.lines())
    warnings += l.first == LL_WARNING &&
                l.second.find("[Scheduler] Failed to load schedule from cache: ") == 0;
  EXPECT_EQ(2, warnings);
  stop();
  ASSERT_TRUE(queue.wait_count(1));
  EXPECT_EQ(report_t(true, "bye", ""), queue.reports()[0]);
  EXPECT_TRUE(stored_periodic().empty());
}

// stop racing the end of a scan that its abort interrupts: never hangs.
TEST_F(Scheduler, StopRacingAScansEnd) {
  ::setenv("ROZAD_DOUBLE_MODE", "trap", 1);
  const std::string text =
      text_t()
          .item("1", 1, "Class 0 unix_rozad_job_t 0|Name 0 scan 0|ScanMode 0 s 0", at_start)
          .str();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    start(std::chrono::seconds(10));
    connector.raise_schedule(text);
    ASSERT_TRUE(vx_test::eventually(
        [&] { return logs.log.count("[Rozad mgr] Scanner: waiting") == round + 1; }, jobs_test::event_wait));
    auto stopped = std::async(std::launch::async, [&] { stop(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(jobs_test::event_wait));
    ASSERT_TRUE(queue.wait_count(round + 1));
    EXPECT_EQ(report_t(false, "scan", "exited with code 130"), queue.reports().back());
    ASSERT_TRUE(vx_test::eventually([&] { return scanner->state() == 0; }, jobs_test::event_wait));
    sched.reset();
  }
  EXPECT_FALSE(logs.log.any_contains("Failed to wait for task"));
}

}  // namespace scheduler_test
