/*
 * Checks when scheduled jobs run next and when they count as due, using fixed dates instead of the
 * clock. Jobs are built in memory with their fields set directly, then queried through next_time,
 * or through schedule followed by is_due, with mark_run recording a trigger in between. A table
 * covers boundary dates for the job kinds, and the monthly rule is checked a second time against
 * the output of a Python script.
 */
#include <stdio.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <sstream>

#include "agent/jobs/job.h"
#include "tests/agent/jobs/jobs_test_util.h"
#include "tests/support/support.h"

namespace schedule_model_test {

namespace bp = boost::posix_time;
using scheduler::ptime;

ptime at(const char* text) { return bp::time_from_string(text); }

// Boost puts a 'T' at index 10, between date and time. A space there gives the layout used in the
// script's lines, so a failure message is easy to compare with them.
std::string iso(const ptime& t) {
  std::string s = bp::to_iso_extended_string(t);
  s[10] = ' ';
  return s;
}

template <class Job>
boost::intrusive_ptr<Job> make(const std::function<void(Job&)>& set) {
  // The intrusive pointer owns the job before set runs, so the job is not leaked if set throws.
  boost::intrusive_ptr<Job> job(new Job);
  set(*job);
  return job;
}

TEST(ScheduleModel, NextRunTimes) {
  using namespace scheduler;
  auto daily3 = make<daily_job_t>([](daily_job_t& j) { j.time_of_day = bp::hours(3); });
  auto hourly15 = make<hourly_job_t>([](hourly_job_t& j) { j.minute = 15; });
  auto monday8 = make<weekly_job_t>([](weekly_job_t& j) {
    j.time_of_day = bp::hours(8);
    j.weekday = 1;
  });
  auto monthly = [](unsigned day) {
    return make<monthly_job_t>([day](monthly_job_t& j) {
      j.time_of_day = bp::hours(12);
      j.day = day;
    });
  };
  auto every5 = make<every_n_mins_job_t>([](every_n_mins_job_t& j) { j.minutes = 5; });
  // A time of day past 24 hours carries into the next date: midnight of March 5 plus 25 hours is
  // March 6 at 01:00.
  auto daily25 = make<daily_job_t>([](daily_job_t& j) { j.time_of_day = bp::hours(25); });
  struct row_t {
    periodic_job_ptr_t job;
    const char* ref;
    const char* next;
  } rows[] = {
      {daily3, "2024-03-05 02:59:59", "2024-03-05 03:00:00"},
      {daily3, "2024-03-05 03:00:00", "2024-03-06 03:00:00"},
      {daily3, "2024-12-31 03:00:00", "2025-01-01 03:00:00"},
      {hourly15, "2024-03-05 10:14:00", "2024-03-05 10:15:00"},
      {hourly15, "2024-03-05 10:15:00", "2024-03-05 11:15:00"},
      {hourly15, "2024-03-05 10:40:00", "2024-03-05 11:15:00"},
      {hourly15, "2024-03-05 23:30:00", "2024-03-06 00:15:00"},
      // 2024-03-04 is a Monday.
      {monday8, "2024-03-04 07:00:00", "2024-03-04 08:00:00"},
      {monday8, "2024-03-04 09:00:00", "2024-03-11 08:00:00"},
      {monday8, "2024-03-06 07:00:00", "2024-03-11 08:00:00"},
      {monday8, "2024-03-10 23:59:59", "2024-03-11 08:00:00"},
      {monthly(10), "2024-03-05 00:00:00", "2024-03-10 12:00:00"},
      {monthly(10), "2024-03-15 00:00:00", "2024-04-10 12:00:00"},
      {monthly(30), "2024-01-30 12:00:00", "2024-02-29 12:00:00"},
      {monthly(30), "2023-01-30 12:00:00", "2023-02-28 12:00:00"},
      {monthly(30), "2024-04-30 12:00:00", "2024-05-31 12:00:00"},
      {monthly(30), "2024-05-31 12:00:00", "2024-06-30 12:00:00"},
      {monthly(31), "2024-01-31 12:00:00", "2024-02-29 12:00:00"},
      {monthly(31), "2023-01-31 12:00:00", "2023-02-28 12:00:00"},
      {monthly(31), "2024-12-31 12:00:00", "2025-01-31 12:00:00"},
      // A day the month lacks is its last day.
      {monthly(31), "2024-04-02 00:00:00", "2024-04-30 12:00:00"},
      {every5, "2024-03-05 10:00:00", "2024-03-05 10:05:00"},
      {daily25, "2024-03-05 00:00:00", "2024-03-06 01:00:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.ref) + " -> " + row.next);
    EXPECT_EQ(at(row.next), row.job->next_time(at(row.ref)));
  }

  // After a trigger the period counts from the trigger, whatever the reference.
  every5->mark_run(at("2024-03-05 10:07:00"));
  // 10:07 plus 5 minutes is 10:12, even for the 11:00 reference that lies after it. The table
  // holds this same job, so mark_run has to come after the loop; otherwise the every5 row would no
  // longer count from its reference.
  EXPECT_EQ(at("2024-03-05 10:12:00"), every5->next_time(at("2024-03-05 10:00:00")));
  EXPECT_EQ(at("2024-03-05 10:12:00"), every5->next_time(at("2024-03-05 11:00:00")));

  // 0 and 32 lie just outside the two ends of the range, and 65535 is the largest 16-bit value.
  for (unsigned bad : {0u, 32u, 65535u}) {
    try {
      monthly(bad)->next_time(at("2024-03-05 00:00:00"));
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ("Day of month value is out of range 1..31", e.what());
    }
  }
}

TEST(ScheduleModel, DueTests) {
  using namespace scheduler;
  jobs_test::log_guard_t logs;
  auto daily = make<daily_job_t>([](daily_job_t& j) { j.time_of_day = bp::hours(3); });
  // Never scheduled: never due.
  EXPECT_FALSE(daily->is_due(at("2030-01-01 00:00:00")));
  daily->schedule(at("2024-03-05 02:00:00"));
  EXPECT_TRUE(logs.log.has(
      LL_DEBUG2,
      "[Scheduler] Task scheduled for 2024-Mar-05 03:00:00, now = 2024-Mar-05 02:00:00"));
  EXPECT_FALSE(daily->is_due(at("2024-03-05 02:59:59")));
  EXPECT_TRUE(daily->is_due(at("2024-03-05 03:00:00")));
  // Neither schedule nor is_due counts as a run, so last_run stays unset until mark_run.
  EXPECT_TRUE(daily->last_run.is_not_a_date_time());
  daily->mark_run(at("2024-03-05 03:00:00"));
  // Scheduling at exactly 03:00 moves on to March 6, because the next run is strictly later than
  // the reference.
  daily->schedule(at("2024-03-05 03:00:00"));
  EXPECT_FALSE(daily->is_due(at("2024-03-05 03:00:00")));  // not at once again

  // Every N minutes is also due once N minutes passed since the last trigger.
  auto every = make<every_n_mins_job_t>([](every_n_mins_job_t& j) { j.minutes = 10; });
  every->mark_run(at("2024-03-05 10:00:00"));
  // next_run is put a day ahead so that only the time since the last trigger can make the job due.
  // Exactly 10 minutes is not enough; one second more is.
  every->next_run = at("2024-03-06 00:00:00");
  EXPECT_FALSE(every->is_due(at("2024-03-05 10:10:00")));
  EXPECT_TRUE(every->is_due(at("2024-03-05 10:10:01")));
}

// Days 28..31 over every date of two years (a leap year and a common one):
// never throws, lands after the reference and agrees with an independent
// rendering of the rule.
TEST(ScheduleModel, MonthlyAgreesWithCalendarReference) {
  std::string out, err;
  // Fatal on failure, since a failed script leaves no usable lines to compare.
  ASSERT_EQ(0, vx_test::run_program({"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/agent/jobs/monthly_ref.py", "28", "29",
                                     "30", "31"},
                                    out, err))
      << err;
  std::istringstream lines(out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    // "day YYYY-MM-DD HH:MM:SS -> YYYY-MM-DD HH:MM:SS"
    const unsigned day = std::stoul(line.substr(0, 2));
    // Fixed columns: the reference starts at 3 and takes 19 characters, the arrow with its spaces
    // takes 4, so the expected time starts at 26.
    const ptime ref = at(line.substr(3, 19).c_str());
    const ptime expected = at(line.substr(26, 19).c_str());
    scheduler::monthly_job_t job;
    job.day = day;
    job.time_of_day = bp::hours(12);
    ptime got;
    ASSERT_NO_THROW(got = job.next_time(ref)) << line;
    ASSERT_GT(got, ref) << line;
    ASSERT_EQ(iso(expected), iso(got)) << line;
    ++checked;
  }
  // 4 days of the month, 731 dates (366 + 365) and 2 lines for each pair make 5848. Without this
  // count, empty or shortened output would pass with nothing compared.
  EXPECT_EQ(4 * 731 * 2, checked);
}

}  // namespace schedule_model_test
