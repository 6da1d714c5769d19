/*
 * Works out when periodic jobs run and whether they are due. The hourly, daily, weekly and monthly
 * policies build a run time near the reference and move on one period once the reference has
 * reached it. The minute policy counts from last_run instead, so mark_run has to come before
 * schedule, or next_run stays at the period already used up.
 */
#include "agent/jobs/job.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <stdexcept>

#include "kern/logger.h"

namespace scheduler {

namespace bg = boost::gregorian;
namespace bp = boost::posix_time;

namespace {

// The last instant the date library's calendar holds. A time past it can be
// made by adding a long period to a date (the sum is only counted in ticks)
// but not printed, stored or split into a date.
const ptime last_calendar_time(bp::max_date_time);

[[noreturn]] void time_of_day_out_of_range() {
  throw std::out_of_range("Time of day is out of range 0.." + bp::to_simple_string(longest_time_of_day()));
}

}  // namespace

time_duration longest_time_of_day() { return last_calendar_time - ptime(bp::min_date_time); }

time_duration time_of_day_of_ticks(std::uint64_t ticks) {
  // Compared while still unsigned: a count of 2^63 or more could turn negative in the cast below
  // and slip under the upper bound.
  if (ticks > static_cast<std::uint64_t>(longest_time_of_day().ticks())) time_of_day_out_of_range();
  return time_duration(0, 0, 0, static_cast<time_duration::fractional_seconds_type>(ticks));
}

void check_time_of_day(const time_duration& t) {
  if (t.is_special() || t.is_negative() || t > longest_time_of_day()) time_of_day_out_of_range();
}

void every_n_mins_job_t::check_fields() const {
  if (minutes == 0) throw std::out_of_range("Period is out of range: no minutes");
}

void daily_job_t::check_fields() const { check_time_of_day(time_of_day); }

void weekly_job_t::check_fields() const { check_time_of_day(time_of_day); }

void monthly_job_t::check_fields() const {
  const bg::greg_day checked(day);  // 1..31 or the date library's error
  (void)checked;
  check_time_of_day(time_of_day);
}

ptime periodic_job_t::checked_next_time(const ptime& ref) {
  const ptime next = next_time(ref);
  if (next.is_special() || next > last_calendar_time)
    throw std::out_of_range("next run past the end of the calendar");
  return next;
}

void periodic_job_t::schedule(const ptime& now) {
  next_run = checked_next_time(now);
  KERN_LOG(LL_DEBUG2, "[Scheduler] Task scheduled for %s, now = %s", bp::to_simple_string(next_run).c_str(),
           bp::to_simple_string(now).c_str());
}

bool periodic_job_t::is_due(const ptime& now) {
  // A job never scheduled is not due; the exact second of next_run already counts.
  return !next_run.is_not_a_date_time() && now >= next_run;
}

void periodic_job_t::mark_run(const ptime& now) { last_run = now; }

ptime every_n_mins_job_t::next_time(const ptime& ref) {
  // With 10 minutes and a last run at 12:00 this gives 12:10 even for a reference of 15:00, so the
  // job is then due at once.
  const ptime& from = last_run.is_not_a_date_time() ? ref : last_run;
  return from + bp::minutes(minutes);
}

bool every_n_mins_job_t::is_due(const ptime& now) {
  if (periodic_job_t::is_due(now)) return true;
  // Catches a next_run lying further ahead than one period after the last run: with 10 minutes and
  // a run at 12:00, this test holds from 12:10:01.
  return !last_run.is_not_a_date_time() && now - last_run > bp::minutes(minutes);
}

ptime hourly_job_t::next_time(const ptime& ref) {
  const ptime c(ref.date(), bp::hours(ref.time_of_day().hours()) + bp::minutes(minute));
  // With minute 30, 10:29 gives 10:30 and 10:30 gives 11:30.
  return ref >= c ? c + bp::hours(1) : c;
}

ptime daily_job_t::next_time(const ptime& ref) {
  const ptime c(ref.date(), time_of_day);
  return ref >= c ? ptime(c.date() + bg::days(1), c.time_of_day()) : c;
}

ptime weekly_job_t::next_time(const ptime& ref) {
  const bg::date d = ref.date();
  if (d.day_of_week() == weekday) {
    const ptime c(d, time_of_day);
    return ref >= c ? c + bg::days(7) : c;
  }
  // Another weekday lies one to six days ahead, so the reference's time of day needs no comparison
  // here.
  return ptime(bg::next_weekday(d, weekday), time_of_day);
}

ptime monthly_job_t::next_time(const ptime& ref) {
  const bg::greg_day checked(day);  // 1..31 or the date library's error
  const bg::date d = ref.date();
  const int year = d.year();
  const int month = d.month();
  const int last = bg::gregorian_calendar::end_of_month_day(year, month);
  // Day 31 becomes 30 in April, since the date constructor throws for a day the month lacks.
  const bg::date cd(year, month, checked < last ? static_cast<unsigned short>(checked) : last);
  const ptime c(cd, time_of_day);
  if (ref < c) return c;
  const int next_year = month == 12 ? year + 1 : year;
  const int next_month = month == 12 ? 1 : month + 1;
  const int next_last = bg::gregorian_calendar::end_of_month_day(next_year, next_month);
  const int next_day = cd.day() == last ? next_last : std::min<int>(cd.day(), next_last);
  return ptime(bg::date(next_year, next_month, next_day), time_of_day);
}

}  // namespace scheduler
