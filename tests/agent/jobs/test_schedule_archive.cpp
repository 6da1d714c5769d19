#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/intrusive_ptr.hpp>
#include <functional>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/jobs/schedule_archive.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/support.h"

namespace schedule_archive_test {

namespace bp = boost::posix_time;
using namespace scheduler;

const std::string archives_dir =
    std::string(VEXIL_TEST_SOURCE_DIR) + "/agent/jobs/schedule_archives";

task_ptr_t make_task(int kind) {
  switch (kind) {
    case 0: {
      boost::intrusive_ptr<log_task_t> t(new log_task_t);
      t->name = "log task";
      t->message = "good morning\nand a second line";
      return t;
    }
    case 1: {
      boost::intrusive_ptr<rozad_task_t> t(new rozad_task_t);
      t->name = "scan";
      t->settings = "5;{\"paths\": [\"/home\"]}";
      return t;
    }
    default: {
      boost::intrusive_ptr<run_task_t> t(new run_task_t);
      t->name = "backup";
      t->synchronous = true;
      t->path = "/usr/bin/tar";
      t->args = {"-c", "two words", ""};
      return t;
    }
  }
}

// Job class 0 at start, 1 at end, 2..6 the periodic ones; ran: whether the
// periodic job has a last run.
job_ptr_t make_job(int kind, int task, bool ran) {
  job_ptr_t job;
  periodic_job_ptr_t p;
  switch (kind) {
    case 0:
      job = new at_start_job_t;
      break;
    case 1:
      job = new at_end_job_t;
      break;
    case 2: {
      auto j = new every_n_mins_job_t;
      j->minutes = 4294967295u;
      job = p = j;
      break;
    }
    case 3: {
      auto j = new hourly_job_t;
      j->minute = 59;
      job = p = j;
      break;
    }
    case 4: {
      auto j = new daily_job_t;
      j->time_of_day = bp::hours(25) + bp::minutes(7);
      job = p = j;
      break;
    }
    case 5: {
      auto j = new weekly_job_t;
      j->time_of_day = bp::hours(8);
      j->weekday = 6;
      job = p = j;
      break;
    }
    default: {
      auto j = new monthly_job_t;
      j->time_of_day = bp::minutes(90);
      j->day = 31;
      job = p = j;
      break;
    }
  }
  job->task = make_task(task);
  if (p) {
    p->run_missed = ran;
    p->next_run = bp::time_from_string("2024-02-29 23:59:59");
    if (ran) p->last_run = bp::time_from_string("2024-02-28 03:04:05");
  }
  return job;
}

void expect_same_task(const task_t& a, const task_t& b) {
  EXPECT_EQ(typeid(a), typeid(b));
  EXPECT_EQ(a.name, b.name);
  if (auto* x = dynamic_cast<const log_task_t*>(&a)) {
    EXPECT_EQ(x->message, dynamic_cast<const log_task_t&>(b).message);
  }
  if (auto* x = dynamic_cast<const rozad_task_t*>(&a)) {
    EXPECT_EQ(x->settings, dynamic_cast<const rozad_task_t&>(b).settings);
  }
  if (auto* x = dynamic_cast<const run_task_t*>(&a)) {
    auto& y = dynamic_cast<const run_task_t&>(b);
    EXPECT_EQ(x->synchronous, y.synchronous);
    EXPECT_EQ(x->path, y.path);
    EXPECT_EQ(x->args, y.args);
  }
}

void expect_same_job(const job_t& a, const job_t& b) {
  ASSERT_EQ(typeid(a), typeid(b));
  ASSERT_TRUE(b.task);
  expect_same_task(*a.task, *b.task);
  auto* x = dynamic_cast<const periodic_job_t*>(&a);
  if (!x) return;
  auto& y = dynamic_cast<const periodic_job_t&>(b);
  EXPECT_EQ(x->run_missed, y.run_missed);
  EXPECT_EQ(x->last_run.is_not_a_date_time(), y.last_run.is_not_a_date_time());
  if (!x->last_run.is_not_a_date_time()) {
    EXPECT_EQ(x->last_run, y.last_run);
  }
  EXPECT_EQ(x->next_run, y.next_run);
  if (auto* e = dynamic_cast<const every_n_mins_job_t*>(x)) {
    EXPECT_EQ(e->minutes, dynamic_cast<const every_n_mins_job_t&>(b).minutes);
  }
  if (auto* h = dynamic_cast<const hourly_job_t*>(x)) {
    EXPECT_EQ(h->minute, dynamic_cast<const hourly_job_t&>(b).minute);
  }
  if (auto* d = dynamic_cast<const daily_job_t*>(x)) {
    EXPECT_EQ(d->time_of_day, dynamic_cast<const daily_job_t&>(b).time_of_day);
  }
  if (auto* w = dynamic_cast<const weekly_job_t*>(x)) {
    EXPECT_EQ(w->time_of_day, dynamic_cast<const weekly_job_t&>(b).time_of_day);
    EXPECT_EQ(w->weekday, dynamic_cast<const weekly_job_t&>(b).weekday);
  }
  if (auto* m = dynamic_cast<const monthly_job_t*>(x)) {
    EXPECT_EQ(m->time_of_day, dynamic_cast<const monthly_job_t&>(b).time_of_day);
    EXPECT_EQ(m->day, dynamic_cast<const monthly_job_t&>(b).day);
  }
}

// The schedule of the committed archives: every job class with every task
// class, periodic jobs with and without a last run.
job_sets_t full_schedule() {
  job_sets_t sets;
  for (int kind = 0; kind < 7; ++kind)
    for (int task = 0; task < 3; ++task)
      for (bool ran : {false, true}) {
        if (kind < 2 && ran) continue;
        job_ptr_t job = make_job(kind, task, ran);
        if (kind == 0)
          sets.start_jobs.insert(static_cast<at_start_job_t*>(job.get()));
        else if (kind == 1)
          sets.end_jobs.insert(static_cast<at_end_job_t*>(job.get()));
        else
          sets.periodic_jobs.insert(static_cast<periodic_job_t*>(job.get()));
      }
  return sets;
}

// The sets' jobs in a stable order: by class, then task class, then last run.
template <class Set>
std::vector<job_ptr_t> ordered(const Set& set) {
  std::vector<job_ptr_t> jobs(set.begin(), set.end());
  auto key = [](const job_ptr_t& j) {
    auto* p = dynamic_cast<periodic_job_t*>(j.get());
    return std::string(typeid(*j).name()) + typeid(*j->task).name() +
           (p && !p->last_run.is_not_a_date_time() ? "1" : "0");
  };
  std::sort(jobs.begin(), jobs.end(),
            [&](const job_ptr_t& a, const job_ptr_t& b) { return key(a) < key(b); });
  return jobs;
}

template <class Set>
void expect_same_set(const Set& a, const Set& b) {
  auto x = ordered(a), y = ordered(b);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same_job(*x[i], *y[i]);
  }
}

TEST(ScheduleArchive, EveryClassRoundTrips) {
  const job_sets_t sets = full_schedule();
  ASSERT_EQ(3u, sets.start_jobs.size());
  ASSERT_EQ(30u, sets.periodic_jobs.size());
  job_sets_t back;
  from_archive_text(archive_text(sets.start_jobs), back.start_jobs);
  from_archive_text(archive_text(sets.end_jobs), back.end_jobs);
  from_archive_text(archive_text(sets.periodic_jobs), back.periodic_jobs);
  expect_same_set(sets.start_jobs, back.start_jobs);
  expect_same_set(sets.end_jobs, back.end_jobs);
  expect_same_set(sets.periodic_jobs, back.periodic_jobs);
  // The export keys name the classes.
  const std::string text = archive_text(sets.periodic_jobs);
  EXPECT_NE(std::string::npos, text.find("scheduler::every_n_mins_job_t"));
  EXPECT_NE(std::string::npos, text.find("serialization::archive"));

  // An empty set is an empty collection; reading replaces what a set held.
  std::set<end_job_ptr_t> empty, target = back.end_jobs;
  from_archive_text(archive_text(empty), target);
  EXPECT_TRUE(target.empty());
}

// Caches outlive upgrades: archives written by earlier builds keep loading.
TEST(ScheduleArchive, CommittedArchivesLoad) {
  const job_sets_t sets = full_schedule();
  job_sets_t loaded;
  from_archive_text(vx_test::read_file(archives_dir + "/start-schedule"), loaded.start_jobs);
  from_archive_text(vx_test::read_file(archives_dir + "/end-schedule"), loaded.end_jobs);
  from_archive_text(vx_test::read_file(archives_dir + "/periodic-schedule"), loaded.periodic_jobs);
  expect_same_set(sets.start_jobs, loaded.start_jobs);
  expect_same_set(sets.end_jobs, loaded.end_jobs);
  expect_same_set(sets.periodic_jobs, loaded.periodic_jobs);
}

class ScheduleCache : public vx_test::temp_dir_test_t {
 protected:
  ScheduleCache() : temp_dir_test_t("vexil_sched_arc_") {}
  void SetUp() override {
    temp_dir_test_t::SetUp();
    cache.reset(cache_t::create(agent, dir, false));
    config.set("EnterpriseMode/CacheDir", "test", dir);
    cache->configure(config);
  }
  jobs_test::log_guard_t logs;
  jobs_test::agent_double_t agent;
  config_t config;
  boost::intrusive_ptr<cache_t> cache;
};

TEST_F(ScheduleCache, StoresAndLoadsThroughTheCache) {
  const job_sets_t sets = full_schedule();
  save_schedule(*cache, sets);
  job_sets_t loaded;
  load_job_set(*cache, start_schedule_entry, loaded.start_jobs);
  load_job_set(*cache, end_schedule_entry, loaded.end_jobs);
  load_job_set(*cache, periodic_schedule_entry, loaded.periodic_jobs);
  expect_same_set(sets.periodic_jobs, loaded.periodic_jobs);
  expect_same_set(sets.end_jobs, loaded.end_jobs);

  // A missing entry: an empty set and no line.
  cache->drop(end_schedule_entry);
  load_job_set(*cache, end_schedule_entry, loaded.end_jobs);
  EXPECT_TRUE(loaded.end_jobs.empty());
  load_job_set(*cache, start_schedule_entry, loaded.start_jobs);
  EXPECT_EQ(3u, loaded.start_jobs.size());

  // A damaged archive throws the serialization library's error.
  cache->store(periodic_schedule_entry, "22 serialization::archive 17 0 0 5 0 1 0 4 bogus");
  EXPECT_THROW(load_job_set(*cache, periodic_schedule_entry, loaded.periodic_jobs), std::exception);
  for (const auto& l : logs.log.lines()) EXPECT_LE(LL_DEBUG, l.first) << l.second;
}

TEST_F(ScheduleCache, FailedStoreIsLogged) {
  job_sets_t sets = full_schedule();
  config.set("EnterpriseMode/CacheDir", "test", path("gone"));
  ASSERT_EQ(0, ::mkdir(path("gone").c_str(), 0700));
  cache->configure(config);
  ASSERT_EQ(0, ::rmdir(path("gone").c_str()));
  save_schedule(*cache, sets);
  EXPECT_TRUE(logs.log.any_contains("[Scheduler] Failed to save schedule: "));
}

}  // namespace schedule_archive_test
