// When a scheduled task runs: once when scheduling starts, once when the
// scheduler stops, or periodically under one of five time policies. All
// times are local wall-clock times at whole seconds.
#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <set>

#include "agent/core/ref_counted.h"
#include "agent/jobs/task.h"

namespace scheduler {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

class job_t : public ref_counted_t {
 public:
  // The job's name in logs and reports.
  const std::string& name() const { return task->name; }

  task_ptr_t task;
};

// The longest time of day a daily, weekly or monthly job may hold: the whole
// span of the date library's calendar, from its first instant to its last.
// From the calendar's first day it gives a run on its last day; a longer one
// gives no run within the calendar from any day.
time_duration longest_time_of_day();
// The time of day of so many ticks of the date library, checked before it is
// made: a count past longest_time_of_day, which could overflow the library's
// tick arithmetic, throws std::out_of_range
// "Time of day is out of range 0..75386039:59:59.999999".
time_duration time_of_day_of_ticks(std::uint64_t ticks);
// A time of day within 0..longest_time_of_day, or that error.
void check_time_of_day(const time_duration& t);

class at_start_job_t : public job_t {};
class at_end_job_t : public job_t {};

class periodic_job_t : public job_t {
 public:
  // The run time that follows ref under the job's policy; a reference equal
  // to a run time moves on to the next one.
  virtual ptime next_time(const ptime& ref) = 0;
  // next_run = next_time(now). Throws std::out_of_range, leaving next_run
  // as it was, for a run time past the last day of the date library's
  // calendar (9999-12-31): the scheduler could neither print nor store it.
  virtual void schedule(const ptime& now);
  // next_time(ref) within the calendar, or that error.
  ptime checked_next_time(const ptime& ref);
  virtual bool is_due(const ptime& now);
  virtual void mark_run(const ptime& now);
  // Throws std::out_of_range for a field the policy cannot run with. The one
  // check of a job's fields: the schedule's parser builds no job that fails
  // it and the reader of the stored sets refuses no job that passes it, so
  // that every job the agent stores it reads back. Whether a run time
  // follows within the calendar depends on the time as well: the scheduler
  // learns that when it schedules the job (checked_next_time) and drops it
  // alone then.
  virtual void check_fields() const {}

  // Run once at start when next_run passed while the agent was down.
  bool run_missed = false;
  // Last trigger (run or skipped as still running); unset until then.
  ptime last_run;
  // Due from then on; unset until first scheduled.
  ptime next_run;
};

class every_n_mins_job_t : public periodic_job_t {
 public:
  ptime next_time(const ptime& ref) override;
  bool is_due(const ptime& now) override;
  // A period of a minute or more; the longest, 2^32-1 minutes, is shorter
  // than the calendar.
  void check_fields() const override;

  std::uint32_t minutes = 1;
};

class hourly_job_t : public periodic_job_t {
 public:
  ptime next_time(const ptime& ref) override;

  // Any: the largest, 2^32-1 minutes, is shorter than the calendar.
  std::uint32_t minute = 0;
};

class daily_job_t : public periodic_job_t {
 public:
  ptime next_time(const ptime& ref) override;
  void check_fields() const override;

  time_duration time_of_day;
};

class weekly_job_t : public periodic_job_t {
 public:
  ptime next_time(const ptime& ref) override;
  void check_fields() const override;

  time_duration time_of_day;
  boost::gregorian::greg_weekday weekday{0};  // 0 Sunday
};

class monthly_job_t : public periodic_job_t {
 public:
  // A day the month lacks is that month's last day. Throws for a day outside
  // 1..31.
  ptime next_time(const ptime& ref) override;
  // The day 1..31 (the date library's error otherwise) and the time of day.
  void check_fields() const override;

  time_duration time_of_day;
  std::uint16_t day = 1;
};

typedef boost::intrusive_ptr<job_t> job_ptr_t;
typedef boost::intrusive_ptr<at_start_job_t> start_job_ptr_t;
typedef boost::intrusive_ptr<at_end_job_t> end_job_ptr_t;
typedef boost::intrusive_ptr<periodic_job_t> periodic_job_ptr_t;

// The three sets a schedule consists of, each ordered by object identity.
struct job_sets_t {
  std::set<start_job_ptr_t> start_jobs;
  std::set<end_job_ptr_t> end_jobs;
  std::set<periodic_job_ptr_t> periodic_jobs;

  void clear() {
    start_jobs.clear();
    end_jobs.clear();
    periodic_jobs.clear();
  }
};

}  // namespace scheduler
