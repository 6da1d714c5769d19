// Instants and intervals as signed 64-bit counts of 10 ns ticks.
//
// timestamp_t counts from 0001-01-01 00:00:00 (proleptic Gregorian); clock
// readings are UTC. The value 0 means "unset", the largest value "never".
// timegap_t is an interval; its largest value is an infinite wait.
//
//   timestamp_t deadline = timestamp_t() + timegap_t(5, timegap_t::second);
//   std::string text = deadline.str17();          // "YYYYMMDDhhmmssmmm"
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "kern/amtypes.h"
#include "kern/lstr.h"

namespace boost {
namespace posix_time {
class ptime;
}
}  // namespace boost

class timestamp_t;

// Tick arithmetic that stops at the ends of the 64-bit range instead of
// overflowing: a deadline "never" plus a wait stays "never".
inline d_int64_t saturating_add_ticks(d_int64_t a, d_int64_t b) {
  d_int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}
inline d_int64_t saturating_sub_ticks(d_int64_t a, d_int64_t b) {
  d_int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

class timegap_t {
 public:
  // Unit codes: ticks of code c are 10^(c+8) for c <= 0 up to seconds, then
  // minute, hour, day, and a day times a power of ten above that.
  enum unit_t {
    tick = -8,
    ns100 = -7,
    usec = -6,
    usec10 = -5,
    usec100 = -4,
    msec = -3,
    msec10 = -2,
    msec100 = -1,
    second = 0,
    minute = 1,
    hour = 2,
    day = 3
  };
  static constexpr d_int64_t ticks_per_second = 100000000LL;
  static constexpr d_int64_t ticks_per_minute = 6000000000LL;
  static constexpr d_int64_t ticks_per_hour = 360000000000LL;
  static constexpr d_int64_t ticks_per_day = 8640000000000LL;
  static constexpr d_int64_t infinite_ticks = 9223372036854775807LL;

  timegap_t() : t(0) {}
  // count units of the code; for codes below -8 the count is divided.
  timegap_t(long count, int code);
  timegap_t(int seconds, int minutes, int hours, int days);

  static timegap_t from_ticks(d_int64_t ticks) {
    timegap_t g;
    g.t = ticks;
    return g;
  }
  static timegap_t infinite() { return from_ticks(infinite_ticks); }
  d_int64_t ticks() const { return t; }
  bool is_infinite() const { return t == infinite_ticks; }

  // Whole units of code (truncated toward zero); with range != 0 the value is
  // first reduced modulo the unit code + range.
  long get(int code, int range) const;
  // As get, but a non-zero value shorter than one unit gives its sign.
  long get_rounded(int code, int range) const;

  // Replaces out with "[D-]hh:mm:ss.mmm".
  void format(std::string& out) const;
  std::string str() const;
  // Appends "D-hh:mm:ss.mmm", "hh:mm:ss.mmm", "mm:ss.mmm" or "ss.mmm".
  void append_compact(std::string& out) const;

  timegap_t operator-() const { return from_ticks(saturating_sub_ticks(0, t)); }
  timegap_t operator+(timegap_t o) const { return from_ticks(saturating_add_ticks(t, o.t)); }
  timegap_t operator-(timegap_t o) const { return from_ticks(saturating_sub_ticks(t, o.t)); }
  timegap_t& operator+=(timegap_t o) {
    t = saturating_add_ticks(t, o.t);
    return *this;
  }
  timegap_t& operator-=(timegap_t o) {
    t = saturating_sub_ticks(t, o.t);
    return *this;
  }
  bool operator==(timegap_t o) const { return t == o.t; }
  bool operator!=(timegap_t o) const { return t != o.t; }
  bool operator<(timegap_t o) const { return t < o.t; }
  bool operator<=(timegap_t o) const { return t <= o.t; }
  bool operator>(timegap_t o) const { return t > o.t; }
  bool operator>=(timegap_t o) const { return t >= o.t; }

 private:
  d_int64_t t;
};

class timestamp_t {
 public:
  // Tick of 1970-01-01 00:00:00 UTC.
  static constexpr d_int64_t epoch_ticks = 6213559680000000000LL;
  static constexpr d_int64_t never_ticks = 9223372036854775807LL;
  // Julian day number of 0001-01-01.
  static constexpr long julian_day0 = 1721426;

  // Now (UTC), microsecond resolution.
  timestamp_t();
  // Unix seconds; the first argument is ignored (callers pass 0).
  timestamp_t(int, time_t unix_seconds);
  // Calendar fields, not range-checked. Year 0 is the current UTC year; a
  // negative year counts before year 1 (-1 is the year before 1).
  timestamp_t(int second, int minute, int hour, int day, int month, int year);
  // The two text parsers are told apart by the argument type: pass a
  // std::string for the 17-digit form and an lstr_t for the HTTP date.
  // "YYYYMMDDhhmmssmmm"; "" and "0" give 0. Raises number_format_exception_shell_t.
  explicit timestamp_t(const std::string& text17);
  // "Sun, 06 Nov 1994 08:49:37 GMT" (UTC). Raises timestamp_format_exception_shell_t.
  explicit timestamp_t(lstr_t http_date);

  static timestamp_t from_ticks(d_int64_t ticks) {
    return timestamp_t(raw_tag_t(), ticks);
  }
  static timestamp_t never() { return from_ticks(never_ticks); }
  static timestamp_t unset() { return from_ticks(0); }
  d_int64_t ticks() const { return t; }
  bool is_never() const { return t == never_ticks; }
  bool is_set() const { return t != 0; }

  // Hour, minute, second, millisecond of the day.
  void split_time(int& hour, int& minute, int& second, int& msec) const;
  // Year, month, day; 0 gives 0/0/0. Years before 1 come out as -1, -2, ...
  void split_date(int& year, int& month, int& day) const;
  // Same, through optional pointers (null ones are skipped).
  void split_date(int* day, int* month, int* year) const;
  long julian_day() const;
  // 0 = Monday .. 6 = Sunday.
  int week_day() const;
  // Seconds since 1970, clamped to 0 .. 2147483647.
  int unix_time() const;
  // YYYYMMDDhhmmssmmm as a number.
  long as_decimal() const;

  // "YYYY/MM/DD hh:mm:ss.mmm"
  std::string str() const;
  // "YYYYMMDDhhmmssmmm"
  std::string str17() const;

  // 0 and never give +infinity; may raise the date-time library's errors.
  boost::posix_time::ptime to_ptime() const;
  // +infinity gives never; -infinity and not-a-date-time give 0.
  static timestamp_t from_ptime(const boost::posix_time::ptime& p);

  timegap_t operator-(timestamp_t o) const { return timegap_t::from_ticks(saturating_sub_ticks(t, o.t)); }
  timestamp_t operator+(timegap_t g) const { return from_ticks(saturating_add_ticks(t, g.ticks())); }
  timestamp_t operator-(timegap_t g) const { return from_ticks(saturating_sub_ticks(t, g.ticks())); }
  timestamp_t& operator+=(timegap_t g) {
    t = saturating_add_ticks(t, g.ticks());
    return *this;
  }
  timestamp_t& operator-=(timegap_t g) {
    t = saturating_sub_ticks(t, g.ticks());
    return *this;
  }
  bool operator==(timestamp_t o) const { return t == o.t; }
  bool operator!=(timestamp_t o) const { return t != o.t; }
  bool operator<(timestamp_t o) const { return t < o.t; }
  bool operator<=(timestamp_t o) const { return t <= o.t; }
  bool operator>(timestamp_t o) const { return t > o.t; }
  bool operator>=(timestamp_t o) const { return t >= o.t; }

 private:
  struct raw_tag_t {};
  timestamp_t(raw_tag_t, d_int64_t ticks) : t(ticks) {}
  d_int64_t t;
};

// UTC minus local time at that Unix second (negative east of Greenwich).
timegap_t utc_minus_local(time_t unix_seconds);

// An instant with the offset of its zone (its utc_minus_local).
struct zoned_timestamp_t {
  timestamp_t time;
  timegap_t offset;
};

// "Sun, 06 Nov 1994 08:49:37"
void append_date_body(timestamp_t t, std::string& out);
// append_date_body + " GMT"
void append_http_date(timestamp_t t, std::string& out);
// Local date body + " +hhmm" / " -hhmm".
void append_zoned_date(const zoned_timestamp_t& z, std::string& out);

// Adds n (possibly negative) months to a (year, month) pair.
void add_months(std::pair<int, int>& year_month, int n);

// Appends "[DD-]hh:mm:ss".
void interval_to_clock_text(timegap_t interval, std::string& out);
// "[D-][hh:][mm:]ss.mmm"
std::string elapsed_time(const timegap_t& gap);
std::string elapsed_time_since(const timestamp_t& since);
