// Instants and intervals: calendar arithmetic, text forms and parsers.
#include "kern/timestamp.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kern/conv.h"
#include "kern/exceptions.h"

namespace {

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts at Monday to match week_day(), whose result is the index.
const char* const day_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Ticks of a unit code >= -8, or 0 when the unit does not fit in 64 bits.
d_int64_t unit_ticks(int code) {
  // Up to code 0 the units are powers of ten: -8 is one tick, -3 is 100000 ticks (a millisecond)
  // and 0 is 100000000 (a second).
  if (code <= 0) {
    d_int64_t u = 1;
    for (int c = -8; c < code; ++c) u *= 10;
    return u;
  }
  if (code == 1) return timegap_t::ticks_per_minute;
  if (code == 2) return timegap_t::ticks_per_hour;
  d_int64_t u = timegap_t::ticks_per_day;
  // Above a day each code is ten times the one before, so 4 means 10 days and 5 means 100. Code 9
  // still fits in 64 bits, code 10 gives 0, and callers must test for that before dividing.
  for (int c = 3; c < code; ++c) {
    if (u > LLONG_MAX / 10) return 0;
    u *= 10;
  }
  return u;
}

// 10^k for the fractional units (code -8 - k), saturating.
d_int64_t power10(int k) {
  d_int64_t p = 1;
  for (int i = 0; i < k; ++i) {
    // 10^18 is the last power that fits; from k = 19 on the result is LLONG_MAX.
    if (p > LLONG_MAX / 10) return LLONG_MAX;
    p *= 10;
  }
  return p;
}

// Fliegel & Van Flandern, integer arithmetic truncating toward zero, so
// months and days outside their ranges carry over.
long julian_day_of(long y, long m, long d) {
  // (m - 14) / 12 is -1 for January and February and 0 for March to December, which counts the
  // first two months at the end of the previous year, so a leap day falls last. For 1970/1/1 the
  // terms are 2472377 + 336 - 51 + 1 - 32075 = 2440588.
  return (1461 * (y + 4800 + (m - 14) / 12)) / 4 + (367 * (m - 2 - 12 * ((m - 14) / 12))) / 12 -
         (3 * ((y + 4900 + (m - 14) / 12) / 100)) / 4 + d - 32075;
}

// Inverse of julian_day_of: n counts centuries (146097 days are 400 years), i the years within
// one, and j the months from March. Day 2440588 gives n = 68, i = 69, j = 11, hence 1970/1/1.
void date_of_julian_day(long jd, int& year, int& month, int& day) {
  long l = jd + 68569;
  long n = (4 * l) / 146097;
  l = l - (146097 * n + 3) / 4;
  long i = (4000 * (l + 1)) / 1461001;
  l = l - (1461 * i) / 4 + 31;
  long j = (80 * l) / 2447;
  long d = l - (2447 * j) / 80;
  l = j / 11;
  long m = j + 2 - 12 * l;
  long y = 100 * (n - 49) + i + l;
  if (y <= 0) --y;  // no year 0: the year before 1 is -1
  year = static_cast<int>(y);
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

const char* month_name(int month) {
  // An unset stamp has month 0 and still needs a name to print, so it gets "Jan".
  if (month < 1 || month > 12) return month_names[0];
  return month_names[month - 1];
}

}  // namespace

// ---- timegap_t ----

timegap_t::timegap_t(long count, int code) {
  // Units finer than a tick are divided and truncated: 25 of code -9 become 2 ticks. Other units
  // are multiplied as unsigned, so an oversized count wraps instead of overflowing signed
  // arithmetic, and a unit that does not fit gives 0.
  if (code < -8)
    t = count / power10(-8 - code);
  else
    t = static_cast<d_int64_t>(static_cast<d_uint64_t>(count) *
                               static_cast<d_uint64_t>(unit_ticks(code)));
}

// Negative arguments are widened with their sign and wrap modulo 2^64, so the sum comes out right
// again: -30 seconds and 1 minute make 30 seconds.
timegap_t::timegap_t(int seconds, int minutes, int hours, int days)
    : t(static_cast<d_int64_t>(static_cast<d_uint64_t>(static_cast<d_int64_t>(seconds)) * ticks_per_second +
                               static_cast<d_uint64_t>(static_cast<d_int64_t>(minutes)) * ticks_per_minute +
                               static_cast<d_uint64_t>(static_cast<d_int64_t>(hours)) * ticks_per_hour +
                               static_cast<d_uint64_t>(static_cast<d_int64_t>(days)) * ticks_per_day)) {}

// Gives whole units of `code`, after first reducing the value modulo the unit `range` codes
// higher; range 0 keeps the total. For 1 day 01:01:01.5, get(hour, 1) is 1, get(minute, 0) is 1501
// and get(msec, 3) is 500. Both steps truncate toward zero, so a negative interval gives negative
// or zero fields.
long timegap_t::get(int code, int range) const {
  d_int64_t v = t;
  if (range != 0) {
    int outer = code + range;
    // An outer unit finer than a tick divides any whole number of ticks, so nothing remains.
    if (outer < -8) return 0;
    d_int64_t m = unit_ticks(outer);
    // A zero here means a unit beyond 64 bits; the value is smaller than that already and needs no
    // reduction.
    if (m != 0) v %= m;
  }
  if (code < -8) {
    d_int64_t p = power10(-8 - code);
    return static_cast<long>(static_cast<d_uint64_t>(v) * static_cast<d_uint64_t>(p));
  }
  d_int64_t u = unit_ticks(code);
  if (u == 0) return 0;
  return static_cast<long>(v / u);
}

// Keeps a small non-zero interval from showing as 0, and does no other rounding: at one-second
// units 0.4 s gives 1, but 1.9 s also gives 1.
long timegap_t::get_rounded(int code, int range) const {
  long r = get(code, range);
  if (r != 0) return r;
  // The same reduction as in get(), so an exact multiple of the outer unit stays 0: 60 s as
  // seconds within a minute is 0, not 1.
  d_int64_t v = t;
  if (range != 0) {
    int outer = code + range;
    if (outer < -8) return 0;
    d_int64_t m = unit_ticks(outer);
    if (m != 0) v %= m;
  }
  return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

void timegap_t::format(std::string& out) const {
  char days[16];
  // The day prefix is dropped when the count is 0: 5 s gives "00:00:05.000", and 1 day 01:01:01.5
  // gives "1-01:01:01.500".
  std::snprintf(days, sizeof days, "%u", static_cast<unsigned>(static_cast<d_uint32_t>(get(day, 0))));
  bool with_days = std::strcmp(days, "0") != 0;
  ::format(out, "%s%s%02d:%02d:%02d.%03d", with_days ? days : "", with_days ? "-" : "",
           static_cast<int>(get(hour, 1)), static_cast<int>(get(minute, 1)),
           static_cast<int>(get(second, 1)), static_cast<int>(get(msec, 3)));
}

std::string timegap_t::str() const {
  std::string s;
  format(s);
  return s;
}

void timegap_t::append_compact(std::string& out) const {
  char buf[96];
  long days = get(day, 0);
  int h = static_cast<int>(get(hour, 1));
  int m = static_cast<int>(get(minute, 1));
  int s = static_cast<int>(get(second, 1));
  int ms = static_cast<int>(get(msec, 3));
  if (days > 0) {
    std::snprintf(buf, sizeof buf, "%lu-%02d:%02d:%02d.%03d", static_cast<unsigned long>(days), h,
                  m, s, ms);
    out += buf;
    return;
  }
  if (h != 0) {
    std::snprintf(buf, sizeof buf, "%02d:", h);
    out += buf;
  }
  // Minutes are written whenever hours were, even at zero, so the fields keep their places: 3600 s
  // gives "01:00:00.000", 61.5 s gives "01:01.500" and 5 s gives "05.000".
  if (m != 0 || h != 0) {
    std::snprintf(buf, sizeof buf, "%02d:", m);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "%02d.%03d", s, ms);
  out += buf;
}

// ---- timestamp_t ----

timestamp_t::timestamp_t() {
  struct timeval tv;
  time_of_day(&tv);
  // Microseconds times 100 are ticks of 10 ns; epoch_ticks moves the origin from 1970 to that of
  // t.
  t = (static_cast<d_int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec) * 100 + epoch_ticks;
}

timestamp_t::timestamp_t(int, time_t unix_seconds)
    : t(static_cast<d_int64_t>(unix_seconds) * timegap_t::ticks_per_second + epoch_ticks) {}

timestamp_t::timestamp_t(int second, int minute, int hour, int day, int month, int year) {
  long y = year;
  // Year 0 stands for the current year, read from the clock. An all-zero date must therefore be
  // caught before it gets here.
  if (y == 0) {
    int cy, cm, cd;
    timestamp_t().split_date(cy, cm, cd);
    y = cy;
  } else if (y < 0) {
    ++y;  // -1 is the year before 1, astronomical year 0
  }
  // Month and day are not checked: month 13 of 2023 becomes January 2024, and day 0 the last day
  // of the month before.
  d_int64_t days = julian_day_of(y, month, day) - julian_day0;
  // Fields may come from outside (HTTP dates): absurd values wrap instead of
  // overflowing signed arithmetic.
  t = static_cast<d_int64_t>(
      static_cast<d_uint64_t>(days) * timegap_t::ticks_per_day +
      static_cast<d_uint64_t>(static_cast<d_int64_t>(hour)) * timegap_t::ticks_per_hour +
      static_cast<d_uint64_t>(static_cast<d_int64_t>(minute)) * timegap_t::ticks_per_minute +
      static_cast<d_uint64_t>(static_cast<d_int64_t>(second)) * timegap_t::ticks_per_second);
}

timestamp_t::timestamp_t(const std::string& text) : t(0) {
  if (text.empty() || text == "0") return;
  if (text.size() != 17)
    KERN_THROW(number_format_exception_shell_t,
               "not timestamp \"%s\" because of 17 digits expected, not %lu", text.c_str(),
               static_cast<unsigned long>(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Checked before sscanf, whose %d would also accept signs and blanks inside a field.
    char c = text[i];
    if (c < '0' || c > '9')
      KERN_THROW(number_format_exception_shell_t,
                 "not timestamp \"%s\" because of digits expected, not \"%c\" (0x%x) at position "
                 "#%lu",
                 text.c_str(), c, static_cast<unsigned>(static_cast<int>(c)),
                 static_cast<unsigned long>(i));
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  // The widths cut the run of digits: "20240229123456789" gives 2024, 2, 29, 12, 34, 56 and 789.
  int n = std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d%3d", &year, &month, &day, &hour, &minute,
                      &second, &msec);
  if (n < 7)
    KERN_THROW(number_format_exception_shell_t,
               "not timestamp \"%s\" because of expected 7 fields instead of %d", text.c_str(), n);
  // str17() writes an unset stamp as 17 zeros, and this reads it back as unset. Without it, year 0
  // would be taken as the current year.
  if (!year && !month && !day && !hour && !minute && !second && !msec) return;
  t = timestamp_t(second, minute, hour, day, month, year).t +
      static_cast<d_int64_t>(msec) * 100000;
}

namespace {

// One number field of an HTTP date, cut from the cursor at the delimiter.
unsigned long parse_number_field(const char* name, char delimiter, bool last, lstr_t& cur,
                                 const lstr_t& whole) {
  // Skips leading delimiters, then cuts the field. Unless `last` is set, an empty rest means the
  // text ended too early and is an error.
  cur.ltrim(delimiter);
  lstr_t field = cur.cut_token(delimiter, false);
  if (!last && cur.empty())
    KERN_THROW(timestamp_format_exception_shell_t, "expected %s number at \"%.*s\" in \"%.*s\"",
               name, static_cast<int>(field.len), field.ptr, static_cast<int>(whole.len),
               whole.ptr);
  try {
    return field.toul(10);
  } catch (number_format_exception_shell_t& e) {
    // Turned into the timestamp exception so that callers parsing a date see one type for a
    // malformed number and a missing field.
    KERN_RETHROW(e, timestamp_format_exception_shell_t,
                 "invalid %s number \"%.*s\" before \"%.*s\" in \"%.*s\" because of %s", name,
                 static_cast<int>(field.len), field.ptr, static_cast<int>(cur.len), cur.ptr,
                 static_cast<int>(whole.len), whole.ptr, e.what());
  }
}

}  // namespace

timestamp_t::timestamp_t(lstr_t text) : t(0) {
  const lstr_t whole = text;
  lstr_t cur = text;
  // Expects the form "Sun, 06 Nov 1994 08:49:37 GMT". The day name is cut off but not compared
  // with the date.
  lstr_t week = cur.cut_token(',', false);
  if (cur.empty())
    KERN_THROW(timestamp_format_exception_shell_t, "expected week day at \"%.*s\" in \"%.*s\"",
               static_cast<int>(week.len), week.ptr, static_cast<int>(whole.len), whole.ptr);
  int day = static_cast<int>(parse_number_field("day", ' ', false, cur, whole));
  lstr_t mon = cur.cut_token(' ', false);
  if (cur.empty())
    KERN_THROW(timestamp_format_exception_shell_t, "expected month at \"%.*s\" in \"%.*s\"",
               static_cast<int>(mon.len), mon.ptr, static_cast<int>(whole.len), whole.ptr);
  int month = 0;
  // Case matters. A token shorter than three letters matches as a prefix and the first hit wins,
  // so "Ju" gives June.
  for (int i = 0; i < 12 && !month; ++i)
    if (mon.len <= 3 && (mon.len == 0 || std::memcmp(month_names[i], mon.ptr, mon.len) == 0))
      month = i + 1;
  if (!month)
    KERN_THROW(timestamp_format_exception_shell_t, "invalid month at \"%.*s\" in \"%.*s\"",
               static_cast<int>(mon.len), mon.ptr, static_cast<int>(whole.len), whole.ptr);
  int year = static_cast<int>(parse_number_field("year", ' ', false, cur, whole));
  int hour = static_cast<int>(parse_number_field("hours", ':', false, cur, whole));
  int minute = static_cast<int>(parse_number_field("minutes", ':', false, cur, whole));
  int second = static_cast<int>(parse_number_field("seconds", ' ', true, cur, whole));
  // No other zone is accepted, because the fields are taken as UTC without any shift.
  if (!cur.empty() && !(cur == lstr_t("GMT")))
    KERN_THROW(timestamp_format_exception_shell_t,
               "expected word \"GMT\" or nothing at \"%.*s\" in \"%.*s\"",
               static_cast<int>(cur.len), cur.ptr, static_cast<int>(whole.len), whole.ptr);
  t = timestamp_t(second, minute, hour, day, month, year).t;
}

void timestamp_t::split_time(int& hour, int& minute, int& second, int& msec) const {
  // Ticks count from a midnight, so reducing them modulo a day, hour, minute and second gives the
  // time of day.
  timegap_t g = timegap_t::from_ticks(t);
  hour = static_cast<int>(g.get(timegap_t::hour, 1));
  minute = static_cast<int>(g.get(timegap_t::minute, 1));
  second = static_cast<int>(g.get(timegap_t::second, 1));
  msec = static_cast<int>(g.get(timegap_t::msec, 3));
}

long timestamp_t::julian_day() const {
  return timegap_t::from_ticks(t).get(timegap_t::day, 0) + julian_day0;
}

void timestamp_t::split_date(int& year, int& month, int& day) const {
  // An unset stamp shows as 0/0/0, not as the calendar day at tick 0.
  if (t == 0) {
    year = month = day = 0;
    return;
  }
  date_of_julian_day(julian_day(), year, month, day);
}

// The order is day, month, year, the reverse of the reference overload it calls. Null pointers are
// skipped.
void timestamp_t::split_date(int* day, int* month, int* year) const {
  int y, m, d;
  split_date(y, m, d);
  if (day) *day = d;
  if (month) *month = m;
  if (year) *year = y;
}

int timestamp_t::week_day() const {
  // Julian days divisible by 7 are Mondays: 2440588 (1970/1/1) leaves 3, Thursday. The correction
  // keeps days before Julian day 0 within 0 .. 6.
  long r = julian_day() % 7;
  return static_cast<int>(r < 0 ? r + 7 : r);
}

int timestamp_t::unix_time() const {
  // Clamped to what an int holds: instants before 1970 give 0, and those past January 2038 give
  // INT_MAX.
  if (t < epoch_ticks) return 0;
  d_int64_t s = (t - epoch_ticks) / timegap_t::ticks_per_second;
  if (s > INT_MAX) return INT_MAX;
  return static_cast<int>(s);
}

long timestamp_t::as_decimal() const {
  int y, mo, d, h, mi, s, ms;
  split_date(y, mo, d);
  split_time(h, mi, s, ms);
  // The digits of str17() as one number: 2024/02/29 12:34:56.789 gives 20240229123456789. The long
  // constants keep the products out of int range.
  return y * 10000000000000L + mo * 100000000000L + d * 1000000000L + h * 10000000L +
         mi * 100000L + s * 1000L + ms;
}

std::string timestamp_t::str() const {
  int y, mo, d, h, mi, s, ms;
  split_date(y, mo, d);
  split_time(h, mi, s, ms);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
  return buf;
}

std::string timestamp_t::str17() const {
  int y, mo, d, h, mi, s, ms;
  split_date(y, mo, d);
  split_time(h, mi, s, ms);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s, ms);
  return buf;
}

boost::posix_time::ptime timestamp_t::to_ptime() const {
  using namespace boost::posix_time;
  // Unset and never both become positive infinity, and from_ptime() reads that back as never, so
  // an unset stamp does not survive the round trip. Milliseconds are dropped as well.
  if (t == 0 || t == never_ticks) return ptime(boost::date_time::pos_infin);
  int y, mo, d, h, mi, s, ms;
  split_date(y, mo, d);
  split_time(h, mi, s, ms);
  // Checked here: a far year would otherwise wrap into the library's range.
  if (y < 1400 || y > 10000) throw boost::gregorian::bad_year();
  return ptime(boost::gregorian::date(static_cast<unsigned short>(y),
                                      static_cast<unsigned short>(mo),
                                      static_cast<unsigned short>(d)),
               time_duration(h, mi, s));
}

timestamp_t timestamp_t::from_ptime(const boost::posix_time::ptime& p) {
  // Must come before is_special(), which is true for infinities too. The other special values
  // become unset.
  if (p.is_pos_infinity()) return never();
  if (p.is_special()) return unset();
  boost::gregorian::date::ymd_type ymd = p.date().year_month_day();
  boost::posix_time::time_duration tod = p.time_of_day();
  return timestamp_t(static_cast<int>(tod.seconds()), static_cast<int>(tod.minutes()),
                     static_cast<int>(tod.hours()), ymd.day, ymd.month, ymd.year);
}

// ---- free functions ----

timegap_t utc_minus_local(time_t unix_seconds) {
  struct tm local, utc;
  local_time(&unix_seconds, &local);
  utc_time(&unix_seconds, &utc);
  // Subtracts the broken-down clock fields; the day difference is added below. The result is
  // negative east of Greenwich.
  d_int64_t s = (utc.tm_hour - local.tm_hour) * 3600L + (utc.tm_min - local.tm_min) * 60L +
                (utc.tm_sec - local.tm_sec);
  // tm_yday restarts at New Year, so across it the difference is one day by the order of the
  // years. With 23:30 UTC on 31 December and 00:30 local on 1 January, 82800 - 86400 = -3600.
  if (utc.tm_year == local.tm_year)
    s += (utc.tm_yday - local.tm_yday) * 86400L;
  else if (local.tm_year > utc.tm_year)
    s -= 86400;
  else
    s += 86400;
  return timegap_t::from_ticks(s * timegap_t::ticks_per_second);
}

void append_date_body(timestamp_t t, std::string& out) {
  int y, mo, d, h, mi, s, ms;
  t.split_date(y, mo, d);
  t.split_time(h, mi, s, ms);
  char buf[96];
  // The English names come from the tables above, so the text does not vary with the process
  // locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d", day_names[t.week_day()], d,
                month_name(mo), y, h, mi, s);
  out += buf;
}

void append_http_date(timestamp_t t, std::string& out) {
  append_date_body(t, out);
  out += " GMT";
}

void append_zoned_date(const zoned_timestamp_t& z, std::string& out) {
  // The offset is UTC minus local, so subtracting it gives local time, and the printed zone has
  // the opposite sign: an offset of -330 minutes prints as " +0530".
  append_date_body(z.time - z.offset, out);
  long m = -z.offset.get(timegap_t::minute, 0);
  char buf[32];
  // The sign is written separately from the magnitude, so half an hour west comes out as " -0030"
  // although its hour part is 0.
  std::snprintf(buf, sizeof buf, " %s%02ld%02ld", m < 0 ? "-" : "+", (m < 0 ? -m : m) / 60,
                (m < 0 ? -m : m) % 60);
  out += buf;
}

void add_months(std::pair<int, int>& year_month, int n) {
  // Counts months from zero so that division carries into the year: (2024, 1) and -1 give 24287,
  // that is year 2023 and remainder 11, December.
  long total = static_cast<long>(year_month.first) * 12 + (year_month.second - 1) + n;
  long y = total / 12;
  long m = total % 12;
  // Division truncates toward zero, so a negative total needs its remainder moved into 0 .. 11 and
  // one year taken off.
  if (m < 0) {
    m += 12;
    --y;
  }
  year_month.first = static_cast<int>(y);
  year_month.second = static_cast<int>(m + 1);
}

void interval_to_clock_text(timegap_t interval, std::string& out) {
  out.reserve(out.size() + 80);
  char buf[96];
  long days = interval.get(timegap_t::day, 0);
  if (days != 0) {
    // Unlike elapsed_time(), this pads days to two digits, always shows hours and drops
    // milliseconds: 1 day 01:01:01.5 gives "01-01:01:01".
    std::snprintf(buf, sizeof buf, "%02u-", static_cast<unsigned>(days));
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u",
                static_cast<unsigned>(interval.get(timegap_t::hour, 1)),
                static_cast<unsigned>(interval.get(timegap_t::minute, 1)),
                static_cast<unsigned>(interval.get(timegap_t::second, 1)));
  out += buf;
}

std::string elapsed_time(const timegap_t& gap) {
  std::string text;
  text.reserve(64);
  char buf[32];
  long days = gap.get(timegap_t::day, 0);
  if (days != 0) {
    std::snprintf(buf, sizeof buf, "%ld-", days);
    text += buf;
  }
  long hours = gap.get(timegap_t::hour, 1);
  // Once a larger field is written, the smaller ones follow even at zero: exactly one day gives
  // "1-00:00:00.000", while 59.5 s gives "59.500".
  if (!text.empty() || hours != 0) {
    std::snprintf(buf, sizeof buf, "%02ld:", hours);
    text += buf;
  }
  long minutes = gap.get(timegap_t::minute, 1);
  if (!text.empty() || minutes != 0) {
    std::snprintf(buf, sizeof buf, "%02ld:", minutes);
    text += buf;
  }
  std::snprintf(buf, sizeof buf, "%02ld.%03ld", gap.get(timegap_t::second, 1),
                gap.get(timegap_t::msec, 3));
  text += buf;
  return text;
}

std::string elapsed_time_since(const timestamp_t& since) { return elapsed_time(timestamp_t() - since); }
