#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/intrusive_ptr.hpp>
#include <functional>

#include "agent/core/cache.h"
#include "agent/core/config.h"
#include "agent/jobs/schedule_archive.h"
#include "agent/jobs/schedule_text.h"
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
      j->minutes = 4000000000u;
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

  // A set of one job stores no order: it loads back to the very bytes.
  for (const auto& job : sets.periodic_jobs) {
    const std::string one = archive_text(std::set<periodic_job_ptr_t>{job});
    std::set<periodic_job_ptr_t> loaded;
    from_archive_text(one, loaded);
    EXPECT_EQ(one, archive_text(loaded));
  }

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

// text with its first "from" replaced by "to".
std::string with(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

template <class Set>
std::string refusal(const std::string& text) {
  Set set;
  try {
    from_archive_text(text, set);
  } catch (const std::exception& e) {
    EXPECT_TRUE(set.empty());
    return e.what();
  }
  return "loaded";
}

// The writer's text of a set of one periodic job.
std::string one_periodic(periodic_job_t* job) {
  boost::intrusive_ptr<log_task_t> task(new log_task_t);
  task->name = "t";
  job->task = task;
  job->next_run = bp::time_from_string("2024-02-29 23:59:59");
  return archive_text(std::set<periodic_job_ptr_t>{job});
}

// Texts the writer never makes from the scheduler's sets, each refused as a
// whole with a reason, whatever the library's own reader would make of it.
TEST(ScheduleArchive, OnlyTheWritersFormLoads) {
  const std::string start = vx_test::read_file(archives_dir + "/start-schedule");
  const std::string periodic = vx_test::read_file(archives_dir + "/periodic-schedule");
  // The writer's own form of a set holding an empty pointer, and of a job
  // without a task.
  const std::string null_job = "22 serialization::archive 18 0 0 1 0 0 0 -1\n";
  EXPECT_EQ(null_job, archive_text(std::set<start_job_ptr_t>{start_job_ptr_t()}));
  const std::string no_task = archive_text(std::set<end_job_ptr_t>{new at_end_job_t});
  // A periodic job whose task pointer refers back to the job itself.
  const std::string own_task =
      "22 serialization::archive 18 0 0 1 0 0 0 2 29 scheduler::every_n_mins_job_t 1 0\n"
      "0 0 0 0 0 0 0 6 21 scheduler::log_task_t 1 0 0 0 0 0 0 0 15 not-a-date-time 15 not-a-date-time 1\n";
  // A task class as the first pointer's class, at a class id past the
  // library's tables (68 bytes).
  const std::string task_as_job = "22 serialization::archive 18 0 0 1 0 0 2 23 scheduler::rozad_task_t\n";
  ASSERT_EQ(68u, task_as_job.size());
  const std::string daily = one_periodic(new daily_job_t);
  auto monthly = new monthly_job_t;
  monthly->day = 31;
  const std::string monthly_text = one_periodic(monthly);
  auto weekly = new weekly_job_t;
  weekly->weekday = 6;
  const std::string weekly_text = one_periodic(weekly);
  auto longest = new daily_job_t;
  longest->time_of_day = longest_time_of_day();
  const std::string longest_text = one_periodic(longest);
  ASSERT_EQ("loaded", refusal<std::set<periodic_job_ptr_t> >(longest_text));
  const std::string time_of_day_range = "input stream error: Time of day is out of range 0..75386039:59:59.999999";
  const std::string day_range = "input stream error: Day of month value is out of range 1..31";

  const std::string where_job = " where a periodic job is expected";
  const struct {
    const char* what;
    std::string text;
    int set;  // 0 start, 1 end, 2 periodic
    std::string reason;
  } cases[] = {
      {"null job", null_job, 0, "input stream error: a null pointer where a job is expected"},
      {"job without a task", no_task, 1, "input stream error: a null pointer where a task is expected"},
      {"task refers to its job", own_task, 2, "input stream error: an object read before where a task is expected"},
      {"task class at a class id past the tables", task_as_job, 0, "input stream error"},
      {"task class as a job's class",
       with(daily, "22 scheduler::daily_job_t", "23 scheduler::rozad_task_t"), 2,
       "unregistered class: scheduler::rozad_task_t" + where_job},
      {"job class as a task's class", with(daily, "21 scheduler::log_task_t", "22 scheduler::daily_job_t"), 2,
       "unregistered class: scheduler::daily_job_t where a task is expected"},
      {"a task's class id for a job", with(periodic, " 2\n2 6\n3 ", " 6\n2 6\n3 "), 2,
       "unregistered class: class id 6" + where_job},
      {"start job named by its key", with(start, "0 2 1 0\n0 ", "0 2 25 scheduler::at_start_job_t 1 0\n0 "), 0,
       "input stream error"},
      {"start set read as periodic", start, 2, "unregistered class: 0" + where_job},
      {"periodic set read as end", periodic, 1, "input stream error"},
      {"object id out of order", with(start, "\n2 7", "\n3 7"), 0, "input stream error"},
      {"reference to another job", with(start, "\n2 7 23", " 0 7 23"), 0,
       "input stream error: an object read before where a job is expected"},
      {"more jobs than bytes", with(start, " 0 0 3 0 0 ", " 0 0 430405007 0 0 "), 0,
       "input stream error: more jobs than the text holds"},
      {"count past 64 bits", with(start, " 0 0 3 0 0 ", " 0 0 18446744073709551616 0 0 "), 0, "input stream error"},
      {"more arguments than bytes", with(start, " 0 0 3 0 2 -c", " 0 0 900 0 2 -c"), 0,
       "input stream error: more arguments than the text holds"},
      {"string past the end", with(start, "6 backup", "600 backup"), 0, "input stream error"},
      {"tracking flag", with(start, "0 2 1 0\n0 ", "0 2 0 0\n0 "), 0, "input stream error"},
      {"duration version", with(daily, " 0 1 0 23 59 59 0", " 0 0 0 23 59 59 0"), 2, "input stream error"},
      {"leading zero", with(start, "6 backup", "06 backup"), 0, "input stream error"},
      {"two blanks", with(start, "6 backup", "6  backup"), 0, "input stream error"},
      {"library version", with(start, "archive 18 ", "archive 17 "), 0, "unsupported version"},
      {"signature", with(start, "22 serialization::archive", "22 serialization::archivf"), 0, "invalid signature"},
      {"bytes after the end", start + "0", 0, "input stream error"},
      {"truncated", start.substr(0, start.size() - 1), 0, "input stream error"},
      {"no such date", with(daily, "8 20240229", "8 20230229"), 2, "input stream error: no such date"},
      {"year before the calendar", with(daily, "8 20240229", "8 13991231"), 2, "input stream error: no such date"},
      {"date of the wrong length", with(daily, "8 20240229", "9 020240229"), 2, "input stream error: not a date"},
      {"infinite time", with(daily, "8 20240229 0 1 0 23 59 59 0", "9 +infinity 0 1"), 2, "input stream error: not a date"},
      {"time past its day", with(daily, " 0 23 59 59 0", " 0 24 0 0 0"), 2, "input stream error"},
      {"special time of day", with(daily, " 0 23 59 59 0 0 0 0 0 0\n", " 0 23 59 59 0 1 15 not-a-date-time\n"), 2,
       "input stream error: a special time where a time of day is expected"},
      {"time of day past the longest", with(longest_text, " 75386039 59 59 999999\n", " 75386040 0 0 0\n"), 2,
       time_of_day_range},
      {"time of day of 2^32-1 hours", with(longest_text, " 75386039 59 59 999999\n", " 4294967295 59 59 999999\n"),
       2, time_of_day_range},
      {"time of day of 2^32 hours", with(longest_text, " 75386039 59 59 999999\n", " 4294967296 0 0 0\n"), 2,
       "input stream error"},
      {"weekday 7", with(weekly_text, " 0 0 6\n", " 0 0 7\n"), 2, "input stream error"},
      {"day 0 of the month", with(monthly_text, " 31\n", " 0\n"), 2, day_range},
      {"day 32 of the month", with(monthly_text, " 31\n", " 32\n"), 2, day_range},
      {"day 2^16 of the month", with(monthly_text, " 31\n", " 65536\n"), 2, "input stream error"},
      {"every 0 minutes", with(periodic, " 4000000000 2", " 0 2"), 2,
       "input stream error: Period is out of range: no minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reason = c.set == 0   ? refusal<std::set<start_job_ptr_t> >(c.text)
                               : c.set == 1 ? refusal<std::set<end_job_ptr_t> >(c.text)
                                            : refusal<std::set<periodic_job_ptr_t> >(c.text);
    EXPECT_EQ(c.reason, reason) << c.text;
  }

  // A set is replaced only by a whole archive.
  std::set<start_job_ptr_t> kept;
  from_archive_text(start, kept);
  EXPECT_THROW(from_archive_text(with(start, "\n4 8", "\n4 9"), kept), std::exception);
  EXPECT_EQ(3u, kept.size());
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

  // A damaged archive throws the serialization library's error and leaves
  // the set empty.
  cache->store(periodic_schedule_entry, "22 serialization::archive 17 0 0 5 0 1 0 4 bogus");
  EXPECT_THROW(load_job_set(*cache, periodic_schedule_entry, loaded.periodic_jobs), std::exception);
  EXPECT_TRUE(loaded.periodic_jobs.empty());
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

// A schedule text of one log item (id 1) with the given Time records,
// "Param value" each, the first its class.
std::string one_item(const std::string& policy, const std::vector<std::pair<std::string, std::string> >& fields) {
  std::string text = " Job State 1 1 %Z 1 Action Class 1 0 log_job_t 0 Action Name 1 0 t 0 Action Log 1 0 t 0"
                     " Time Class 1 0 " + policy + " 0";
  for (const auto& f : fields) text += " Time " + f.first + " 1 1 %Z " + f.second;
  return std::to_string(5 + fields.size()) + text;
}

// The periodic job the schedule text builds at now, or the reason it
// refuses it (the item's skip, or the whole text's error).
std::string built(const std::string& text, const ptime& now, periodic_job_ptr_t& job) {
  jobs_test::log_guard_t logs;
  job_sets_t sets;
  try {
    apply_schedule_items(sets, parse_schedule_text(text), now);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (sets.periodic_jobs.size() == 1) {
    job = *sets.periodic_jobs.begin();
    return "";
  }
  const std::string skip = "Skipping unparsable item with id 1: ";
  for (const auto& l : logs.log.lines())
    if (l.second.compare(0, skip.size(), skip) == 0) return l.second.substr(skip.size());
  return "no job and no reason";
}

// Makes a daily job, or a weekly one on Wednesdays (the server's day 2), of
// time of day t.
template <class Job>
std::function<periodic_job_t*()> at_time(const bp::time_duration& t) {
  return [t] {
    Job* job = new Job;
    job->time_of_day = t;
    if (auto* w = dynamic_cast<weekly_job_t*>(job)) w->weekday = 3;
    return job;
  };
}

// The schedule's parser and the reader of the stored sets apply one check to
// a job's fields: rows at and just past it for each periodic class. From the
// calendar's first instant (1400-01-01 00:00, a Wednesday), where only the
// fields matter, a row the parser takes stores and loads back to its bytes,
// with its first run within the calendar; a row it refuses is refused by the
// reader, for the same reason, as the same fields built by hand. At-start
// and at-end jobs hold no time; the largest period and minute of the hour
// the server can send are shorter than the calendar.
TEST(ScheduleArchive, ParserAndReaderRefuseTheSame) {
  const ptime first(bp::min_date_time);
  const ptime last(bp::max_date_time);
  ASSERT_EQ(boost::gregorian::Wednesday, first.date().day_of_week());
  const bp::time_duration longest = longest_time_of_day();
  ASSERT_EQ(last - first, longest);
  ASSERT_EQ(bp::hours(75386039) + bp::minutes(59) + bp::seconds(59) + bp::microseconds(999999), longest);
  const std::string time_of_day_range = "Time of day is out of range 0..75386039:59:59.999999";
  const std::string day_range = "Day of month value is out of range 1..31";
  typedef std::vector<std::pair<std::string, std::string> > fields_t;
  const auto at_hour = [](const std::string& hour, const std::string& minute) {
    return fields_t{{"Hour", hour}, {"Minute", minute}};
  };
  const auto with_day = [](const std::string& day, fields_t f) {
    f.insert(f.begin(), {"Day", day});
    return f;
  };
  const auto monthly_on = [](std::uint16_t day, const bp::time_duration& t) {
    return [day, t] {
      auto* m = new monthly_job_t;
      m->day = day;
      m->time_of_day = t;
      return static_cast<periodic_job_t*>(m);
    };
  };
  const bp::time_duration past = bp::hours(75386040);
  const struct {
    const char* what;
    std::string policy;
    fields_t fields;
    std::function<periodic_job_t*()> job;  // the same fields, for a refused row
    std::string refusal;                   // empty: taken
  } rows[] = {
      {"every 2^32-1 minutes", "every_N_mins_job_t", {{"Every", "4294967295"}}, nullptr, ""},
      {"hourly at minute 2^32-1", "hourly_job_t", {{"Minute", "4294967295"}}, nullptr, ""},
      {"daily at the longest time", "daily_job_t", at_hour("75386039", "59"), nullptr, ""},
      {"daily a minute past", "daily_job_t", at_hour("75386040", "0"), at_time<daily_job_t>(past),
       time_of_day_range},
      {"daily, the minutes take it past", "daily_job_t", at_hour("75386039", "60"), at_time<daily_job_t>(past),
       time_of_day_range},
      {"daily at the largest numbers", "daily_job_t", at_hour("4294967295", "4294967295"),
       at_time<daily_job_t>(bp::hours(1000000000)), time_of_day_range},
      {"weekly at the longest time", "weekly_job_t", with_day("2", at_hour("75386039", "59")), nullptr, ""},
      {"weekly a minute past", "weekly_job_t", with_day("2", at_hour("75386040", "0")),
       at_time<weekly_job_t>(past), time_of_day_range},
      {"monthly at the longest time", "monthly_job_t", with_day("1", at_hour("75386039", "59")), nullptr, ""},
      {"monthly a minute past", "monthly_job_t", with_day("1", at_hour("75386040", "0")), monthly_on(1, past),
       time_of_day_range},
      {"monthly day 31", "monthly_job_t", with_day("31", at_hour("0", "0")), nullptr, ""},
      {"monthly day 32", "monthly_job_t", with_day("32", at_hour("0", "0")), monthly_on(32, bp::hours(0)),
       day_range},
      {"monthly day 2^16, 0 in its 16 bits", "monthly_job_t", with_day("65536", at_hour("0", "0")),
       monthly_on(0, bp::hours(0)), day_range},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    periodic_job_ptr_t job;
    EXPECT_EQ(row.refusal, built(one_item(row.policy, row.fields), first, job));
    if (row.refusal.empty()) {
      ASSERT_TRUE(job);
      EXPECT_LE(job->next_run, last);
      const std::string text = archive_text(std::set<periodic_job_ptr_t>{job});
      std::set<periodic_job_ptr_t> loaded;
      ASSERT_NO_THROW(from_archive_text(text, loaded));
      EXPECT_EQ(text, archive_text(loaded));
      continue;
    }
    EXPECT_FALSE(job);
    ASSERT_TRUE(row.job);
    EXPECT_EQ("input stream error: " + row.refusal, refusal<std::set<periodic_job_ptr_t> >(one_periodic(row.job())));
  }
  // Past 32 bits: the server's number refuses the whole text, the stored
  // field the whole set.
  for (const char* policy : {"every_N_mins_job_t", "hourly_job_t"}) {
    SCOPED_TRACE(policy);
    periodic_job_ptr_t job;
    const fields_t fields{{policy[0] == 'e' ? "Every" : "Minute", "4294967295"}};
    ASSERT_EQ("", built(one_item(policy, fields), first, job));
    EXPECT_EQ("bad lexical cast: source type value could not be interpreted as target",
              built(one_item(policy, {{fields[0].first, "4294967296"}}), first, job));
    const std::string text = archive_text(std::set<periodic_job_ptr_t>{job});
    EXPECT_EQ("input stream error",
              refusal<std::set<periodic_job_ptr_t> >(with(text, " 4294967295", " 4294967296")));
  }
}

// The parser takes a job whose first run falls within the calendar, however
// far; its run after that may not (the date library's calendar ends with
// 9999). The set stored with such a job beside others loads whole: the
// scheduler drops that job alone once it is due. Rows for every periodic
// class, at the first run's limit and a minute past it.
TEST(ScheduleArchive, AJobWithoutASecondRunLoads) {
  const ptime now = bp::time_from_string("2024-04-02 10:00:00");
  const ptime last(bp::max_date_time);
  // The whole hours and minutes from that day's midnight to the calendar's
  // last minute, and a minute more.
  const bp::time_duration to_end = bp::time_from_string("9999-12-31 23:59:00") - ptime(now.date());
  const std::string limit_hour = std::to_string(to_end.hours());
  const std::string limit_minute = std::to_string(to_end.minutes());
  const std::string past_minute = std::to_string(to_end.minutes() + 1);
  const std::uint32_t every_limit =
      static_cast<std::uint32_t>((ptime(last.date(), bp::minutes(1439)) - now).total_seconds() / 60);
  typedef std::vector<std::pair<std::string, std::string> > fields_t;
  const struct {
    const char* what;
    std::string policy;
    fields_t fields;
    bool taken;
  } rows[] = {
      {"every, first run in the year 6017", "every_N_mins_job_t", {{"Every", "2100000000"}}, true},
      {"every, first run at the calendar's last minute", "every_N_mins_job_t",
       {{"Every", std::to_string(every_limit)}}, true},
      {"every, a minute past", "every_N_mins_job_t", {{"Every", std::to_string(every_limit + 1)}}, false},
      {"hourly, first run in the year 6017", "hourly_job_t", {{"Minute", "2100000000"}}, true},
      {"daily at hour 35000001", "daily_job_t", {{"Hour", "35000001"}, {"Minute", "0"}}, true},
      {"daily, first run at the calendar's last minute", "daily_job_t",
       {{"Hour", limit_hour}, {"Minute", limit_minute}}, true},
      {"daily, a minute past", "daily_job_t", {{"Hour", limit_hour}, {"Minute", past_minute}}, false},
      {"weekly at hour 35000001", "weekly_job_t", {{"Day", "3"}, {"Hour", "35000001"}, {"Minute", "0"}}, true},
      {"monthly at hour 35000001", "monthly_job_t", {{"Day", "31"}, {"Hour", "35000001"}, {"Minute", "0"}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    periodic_job_ptr_t job;
    const std::string reason = built(one_item(row.policy, row.fields), now, job);
    if (!row.taken) {
      EXPECT_EQ("next run past the end of the calendar", reason);
      continue;
    }
    ASSERT_EQ("", reason);
    EXPECT_GE(job->next_run.date().year(), 6000);
    EXPECT_LE(job->next_run, last);
    // Beside an every-minute job, as the scheduler stores them.
    periodic_job_ptr_t minute;
    ASSERT_EQ("", built(one_item("every_N_mins_job_t", {{"Every", "1"}}), now, minute));
    const std::set<periodic_job_ptr_t> stored{job, minute};
    std::set<periodic_job_ptr_t> loaded;
    ASSERT_NO_THROW(from_archive_text(archive_text(stored), loaded));
    ASSERT_EQ(2u, loaded.size());
    for (const periodic_job_ptr_t& back : loaded) {
      const std::string one = archive_text(std::set<periodic_job_ptr_t>{back});
      EXPECT_TRUE(one == archive_text(std::set<periodic_job_ptr_t>{job}) ||
                  one == archive_text(std::set<periodic_job_ptr_t>{minute}));
      // When due, the far job has no run after: the scheduler drops it.
      if (back->next_run.date().year() >= 6000) {
        back->mark_run(back->next_run);
        EXPECT_THROW(back->schedule(back->next_run), std::out_of_range);
      }
    }
  }
}

// A set holds at most what one schedule holds; a larger one is refused
// whole, before its jobs are read.
TEST(ScheduleArchive, NoMoreJobsThanOneSchedule) {
  std::set<start_job_ptr_t> set;
  while (set.size() < max_schedule_jobs) set.insert(static_cast<at_start_job_t*>(make_job(0, 0, false).get()));
  const std::string at_bound = archive_text(set);
  std::set<start_job_ptr_t> loaded;
  ASSERT_NO_THROW(from_archive_text(at_bound, loaded));
  EXPECT_EQ(max_schedule_jobs, loaded.size());
  set.insert(static_cast<at_start_job_t*>(make_job(0, 0, false).get()));
  EXPECT_EQ("input stream error: more jobs than a schedule holds: " + std::to_string(max_schedule_jobs + 1) +
                ", at most " + std::to_string(max_schedule_jobs),
            refusal<std::set<start_job_ptr_t> >(archive_text(set)));
}

}  // namespace schedule_archive_test
