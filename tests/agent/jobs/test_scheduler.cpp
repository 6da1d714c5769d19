#include <sys/stat.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/intrusive_ptr.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "agent/assembly/hookups.h"
#include "agent/core/cache.h"
#include "agent/interfaces/scanner.h"
#include "agent/jobs/schedule_archive.h"
#include "agent/jobs/schedule_text.h"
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
    // The real queue stores each report before it returns.
    std::this_thread::sleep_for(delay);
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
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    reports_.clear();
  }
  std::chrono::milliseconds delay{0};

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
  // The parser names the server's token: escaped and cut in the log.
  connector.raise_schedule("1 Job State 12 7\nERROR%Sforged" + std::string(1500, 't') + " %Z 1");
  EXPECT_TRUE(logs.log.has(LL_ERROR, "[Scheduler] Schedule parse failed: format unrecognized: 7%0AERROR%Sforged" +
                                         std::string(1024 - 36, 't') + "...(512 bytes more)"));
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
  EXPECT_TRUE(logs.log.wait_for_part(
      LL_ERROR, "[Cache] Entry \"start-schedule\" did not load: input stream error: a null pointer where a job is "
                "expected; kept aside as \"start-schedule.aside-"));
  EXPECT_TRUE(logs.log.wait_for_part(LL_ERROR, "[Cache] Entry \"periodic-schedule\" did not load: "));
  // A reconfiguration loads nothing.
  cache->store("start-schedule", scheduler::archive_text(std::set<scheduler::start_job_ptr_t>()));
  sched->configure(config);
  int lines = 0;
  for (const auto& l : logs.log.lines()) lines += l.first <= LL_INFO && l.second.find("-schedule") != std::string::npos;
  EXPECT_EQ(2, lines);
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

// A stored job whose next run the scheduler cannot compute any more (past
// the calendar's last day once the clock moved on a day): that job is logged
// and dropped, whether it is caught up at the start or due at the timer;
// the other runs and the schedule is saved without it.
TEST_F(Scheduler, JobPastTheCalendarIsDroppedOthersRunAndAreSaved) {
  for (bool run_missed : {true, false}) {
    SCOPED_TRACE(run_missed);
    const auto log_task = [](const std::string& name) {
      boost::intrusive_ptr<scheduler::log_task_t> t(new scheduler::log_task_t);
      t->name = name;
      t->message = name;
      return t;
    };
    // Computable from its stored next run, a day before the clock.
    boost::intrusive_ptr<scheduler::daily_job_t> far(new scheduler::daily_job_t);
    far->task = log_task("far");
    far->run_missed = run_missed;
    far->next_run = at("2024-04-01 23:59:00");
    far->time_of_day = at("9999-12-31 00:00:00") - at("2024-04-01 00:00:00");
    boost::intrusive_ptr<scheduler::every_n_mins_job_t> good(new scheduler::every_n_mins_job_t);
    good->task = log_task("good");
    good->next_run = at("2024-04-02 03:29:00");
    cache->store("periodic-schedule", scheduler::archive_text(std::set<scheduler::periodic_job_ptr_t>{far, good}));
    clock.set(at("2024-04-02 03:29:59"));
    start();
    ASSERT_EQ(0u, queue.reports().size());
    connector.raise_connection_failed();
    ASSERT_TRUE(queue.wait_count(1));
    ASSERT_TRUE(logs.log.wait_for(LL_ERROR, "[Scheduler] Job \"far\" dropped: next run past the end of the calendar"));
    stop();
    sched.reset();
    EXPECT_EQ(std::vector<report_t>{report_t(true, "good", "")}, queue.reports());
    const auto stored = stored_periodic();
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ("good", (*stored.begin())->name());
    EXPECT_EQ(1, logs.log.count("[Scheduler] Job \"far\" dropped: next run past the end of the calendar"));
    EXPECT_FALSE(logs.log.any_contains("Failed to save schedule"));
    queue.clear();
    logs.log.clear();
  }
}

// The server's schedule of a daily job at hour 35000000 (its first run some
// 4000 years on, the one after that past the calendar's end) beside an
// every-minute job: stored as applied, it loads whole at the next start
// without a line, and the every-minute job runs on. The far job, once due,
// is dropped alone.
TEST_F(Scheduler, AJobWithoutASecondRunIsReadBackAndDroppedAloneWhenDue) {
  start();
  connector.raise_schedule(text_t()
                               .item("1", 1, log_action("minute", "tick"), every(1))
                               .item("2", 1, log_action("far", "far"), daily(35000000, 0))
                               .str());
  ptime far_run;
  for (const auto& job : stored_periodic())
    if (job->name() == "far") far_run = job->next_run;
  ASSERT_FALSE(far_run.is_not_a_date_time());
  EXPECT_GE(far_run.date().year(), 6000);
  stop();
  sched.reset();
  logs.log.clear();

  start();
  for (const auto& l : logs.log.lines()) EXPECT_GT(l.first, LL_INFO) << l.second;
  for (boost::filesystem::directory_iterator it(path("cache")), end; it != end; ++it)
    EXPECT_EQ(std::string::npos, it->path().filename().string().find(".aside-")) << it->path();
  EXPECT_EQ(2u, stored_periodic().size());
  connector.raise_connection_failed();
  clock.advance(bp::minutes(1));
  connector.raise_connection_failed();
  ASSERT_TRUE(queue.wait_count(1));
  EXPECT_EQ(report_t(true, "minute", ""), queue.reports()[0]);

  clock.set(far_run);
  connector.raise_connection_failed();
  ASSERT_TRUE(logs.log.wait_for(LL_ERROR, "[Scheduler] Job \"far\" dropped: next run past the end of the calendar"));
  ASSERT_TRUE(queue.wait_count(2));
  stop();
  for (const auto& r : queue.reports()) EXPECT_EQ(report_t(true, "minute", ""), r);
  const auto stored = stored_periodic();
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ("minute", (*stored.begin())->name());
  EXPECT_GE((*stored.begin())->next_run, far_run);
}

// An entry that is there and does not load (a file that does not decrypt to
// its digest, a path that is no file, an archive the reader refuses) is
// logged with its entry and kept aside under a name nothing reads; a
// missing one is no fault. The next store writes the entry afresh.
TEST_F(Scheduler, EntriesThatDoNotLoadAreKeptAside) {
  std::set<scheduler::start_job_ptr_t> one{new scheduler::at_start_job_t};
  boost::intrusive_ptr<scheduler::log_task_t> task(new scheduler::log_task_t);
  task->name = "hello";
  (*one.begin())->task = task;
  cache->store("start-schedule", scheduler::archive_text(one));
  std::string bytes = get(path("cache/start-schedule"));
  bytes[bytes.size() / 2] ^= 1;
  put("cache/start-schedule", bytes);
  ASSERT_EQ(0, ::mkdir(path("cache/end-schedule").c_str(), 0700));
  cache->store("periodic-schedule", "22 serialization::archive 18 0 0 1 0 0 0 -1\n");
  const struct {
    const char* entry;
    std::string reason;
  } cases[] = {
      {"start-schedule", "Stored key digest mismatch"},
      {"end-schedule", "Is a directory: "},
      {"periodic-schedule", "input stream error: a null pointer where a periodic job is expected"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // One line per entry, the cache's: the entry, the reason, the new name.
    std::vector<std::pair<int, std::string> > lines;
    std::string texts;
    for (const auto& l : logs.log.lines())
      if (l.first <= LL_INFO && l.second.find(c.entry) != std::string::npos) {
        lines.push_back(l);
        texts += l.second + "\n";
      }
    ASSERT_EQ(1u, lines.size()) << texts;
    EXPECT_EQ(LL_ERROR, lines[0].first);
    EXPECT_EQ(0u, lines[0].second.find(std::string("[Cache] Entry \"") + c.entry + "\" did not load: " + c.reason))
        << lines[0].second;
    EXPECT_NE(std::string::npos, lines[0].second.find(std::string("; kept aside as \"") + c.entry + ".aside-"));
    EXPECT_FALSE(has_entry(c.entry));
  }
  stop();
  sched.reset();
  std::size_t aside = 0;
  for (boost::filesystem::directory_iterator it(path("cache")), end; it != end; ++it)
    aside += it->path().filename().string().find(".aside-") != std::string::npos;
  EXPECT_EQ(3u, aside);
  // Written afresh at the stop, and loaded at the next start without a word.
  logs.log.clear();
  start();
  EXPECT_FALSE(logs.log.any_contains("Failed to load schedule"));
  EXPECT_FALSE(logs.log.any_contains("did not load"));
}

// A full schedule of at-start jobs, each of whose reports takes a while to
// store, does not hold the agent's io_service: work posted once scheduling
// started runs after a slice or two of them, and a stop leaves the rest
// unstarted, with every job it started reported.
TEST_F(Scheduler, AtStartJobsRunInSlices) {
  std::set<scheduler::start_job_ptr_t> jobs;
  while (jobs.size() < scheduler::max_schedule_jobs) {
    boost::intrusive_ptr<scheduler::log_task_t> task(new scheduler::log_task_t);
    task->name = "job " + std::to_string(jobs.size());
    scheduler::start_job_ptr_t job(new scheduler::at_start_job_t);
    job->task = task;
    jobs.insert(job);
  }
  cache->store("start-schedule", scheduler::archive_text(jobs));
  queue.delay = std::chrono::milliseconds(20);
  start(std::chrono::seconds(30));
  connector.raise_connection_failed();
  std::size_t before_marker = 0;
  agent.on_io([&] { before_marker = queue.reports().size(); });
  EXPECT_LT(before_marker, 100u);
  auto stopped = std::async(std::launch::async, [&] { stop(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(jobs_test::event_wait));
  const std::size_t reported = queue.reports().size();
  std::size_t unstarted = 0;
  for (const auto& l : logs.log.lines())
    if (l.first == LL_WARNING && l.second.find(" jobs were not started before the stop") != std::string::npos)
      unstarted = std::stoul(l.second.substr(l.second.find("] ") + 2));
  EXPECT_EQ(scheduler::max_schedule_jobs, reported + unstarted);
  EXPECT_GT(unstarted, 0u);
}

}  // namespace scheduler_test
