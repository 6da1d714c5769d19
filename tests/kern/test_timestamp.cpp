/*
 * Checks tick-based time values against literals: calendar fields, 17-digit and HTTP date texts,
 * Unix seconds, zone offsets, gaps and Boost ptime. A timestamp_t counts ticks from 0001-01-01 and
 * a timegap_t is a difference in the same ticks, so one side of a check is often built from fields
 * or text and the other from a precomputed tick count. Larger groups of cases sit in local tables
 * that a loop walks. The zone tests change the process-wide TZ through with_tz, which puts it
 * back. The elapsed-time and system-clock tests read the running clock, so they check a prefix or
 * a range instead of an exact value.
 */
#include "kern/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

#include "kern/exceptions.h"
#include "tests/support/support.h"

namespace timestamp_test {

// Expected ticks below were computed independently with Python's datetime:
//   (datetime(...) - datetime(1, 1, 1)) in microseconds * 100.
const d_int64_t rfc7231_example_ticks = 6291970857700000000LL;  // 1994-11-06 08:49:37
const d_int64_t sep2012_ticks = 6348308940512300000LL;          // 2012-09-12 23:30:05.123
const d_int64_t y2038_ticks = 6428308044700000000LL;            // 2038-01-19 03:14:07

// A tick is 10 ns, so 100000 ticks make a millisecond and 100000000 a second. At that size an
// int64 reaches about 2900 years either side of year 1.
const d_int64_t ms = 100000;
const d_int64_t sec = timegap_t::ticks_per_second;

timegap_t gap(d_int64_t ticks) { return timegap_t::from_ticks(ticks); }

// Gives the year that the 17-digit parser is expected to fill in for a text whose year is 0000. It
// must be the UTC year, hence gmtime_r, and tm_year counts from 1900.
int current_utc_year() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// Runs f with TZ set to zone, then puts the old zone back.
template <class F>
void with_tz(const char* zone, F f) {
  const char* old = getenv("TZ");
  // The text is copied because setenv may overwrite or free the storage that getenv pointed to.
  // Afterwards old serves only as a flag that TZ was set, which keeps an unset TZ apart from an
  // empty one.
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  // The C library keeps its own parsed copy of the zone, so tzset has to follow each change of TZ;
  // otherwise f could still see the former zone.
  tzset();
  f();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}


TEST(Timestamp, CalendarFieldsMatchIndependentTicks) {
  // Arguments run from the smallest unit up: second, minute, hour, day, month, year.
  EXPECT_EQ(timestamp_t(37, 49, 8, 6, 11, 1994).ticks(), rfc7231_example_ticks);
  EXPECT_EQ(timestamp_t(0, 0, 0, 1, 1, 1970).ticks(), timestamp_t::epoch_ticks);
  // The second argument is Unix seconds: 784111777 * 100000000 plus epoch_ticks gives the same
  // ticks as the calendar form above.
  EXPECT_EQ(timestamp_t(0, 784111777).ticks(), rfc7231_example_ticks);
  EXPECT_EQ(timestamp_t(0, 0, 0, 1, 1, 1).ticks(), 0);
  // Fields are not range-checked: they carry over.
  EXPECT_EQ(timestamp_t(0, 0, 0, 1, 13, 2011), timestamp_t(0, 0, 0, 1, 1, 2012));
  EXPECT_EQ(timestamp_t(75, 0, 0, 1, 1, 2012), timestamp_t(15, 1, 0, 1, 1, 2012));
  // Day 0 means the last day of the month before, which is 29 February here because 2012 is a leap
  // year. Month 0 below steps back into December of the previous year in the same way.
  EXPECT_EQ(timestamp_t(0, 0, 0, 0, 3, 2012), timestamp_t(0, 0, 0, 29, 2, 2012));
  EXPECT_EQ(timestamp_t(0, 0, 0, 1, 0, 2012), timestamp_t(0, 0, 0, 1, 12, 2011));
}

// Week days count from Monday as 0: 1970-01-01 was a Thursday and gives 3, 1994-11-06 was a Sunday
// and gives 6.
TEST(Timestamp, SplitDateAndWeekDay) {
  struct {
    d_int64_t ticks;
    int year, month, day, week_day;
  } cases[] = {
      {1, 1, 1, 1, 0},
      {timestamp_t::epoch_ticks, 1970, 1, 1, 3},
      {rfc7231_example_ticks, 1994, 11, 6, 6},
      {sep2012_ticks, 2012, 9, 12, 2},
  };
  for (const auto& c : cases) {
    int y, m, d;
    timestamp_t t = timestamp_t::from_ticks(c.ticks);
    t.split_date(y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
    EXPECT_EQ(t.week_day(), c.week_day) << c.ticks;
  }
  // Starting from 1 proves that an unset timestamp writes zeros into all three fields instead of
  // leaving them alone.
  int y = 1, m = 1, d = 1;
  timestamp_t::unset().split_date(y, m, d);
  EXPECT_EQ(y * 10000 + m * 100 + d, 0);
  // The pointer form takes day, month, year, the reverse of the reference form, and a null pointer
  // skips that field.
  timestamp_t::from_ticks(sep2012_ticks).split_date(&d, nullptr, &y);
  EXPECT_EQ(d, 12);
  EXPECT_EQ(y, 2012);
  // The year before 1 is -1, both ways.
  timestamp_t(0, 0, 0, 31, 12, -1).split_date(y, m, d);
  EXPECT_EQ(y, -1);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(d, 31);
}

// The result stays within 0 to 2147483647, the range of a non-negative 32-bit time. A date before
// 1970 gives 0, and anything past the upper end, "never" included, gives the upper end.
TEST(Timestamp, UnixTimeIsClampedTo2038) {
  EXPECT_EQ(timestamp_t::from_ticks(rfc7231_example_ticks).unix_time(), 784111777);
  EXPECT_EQ(timestamp_t(0, 0, 0, 31, 12, 1969).unix_time(), 0);
  EXPECT_EQ(timestamp_t::from_ticks(y2038_ticks).unix_time(), 2147483647);
  EXPECT_EQ(timestamp_t::from_ticks(y2038_ticks + 5 * sec).unix_time(), 2147483647);
  EXPECT_EQ(timestamp_t::never().unix_time(), 2147483647);
}

TEST(Timestamp, Str17RoundTrips) {
  timestamp_t t = timestamp_t::from_ticks(sep2012_ticks);
  // The 17 digits are year, month, day, hour, minute, second and three digits of milliseconds, so
  // 23:30:05.123 ends the text as 233005123.
  EXPECT_EQ(t, timestamp_t(5, 30, 23, 12, 9, 2012) + gap(123 * ms));
  EXPECT_EQ(t.str17(), "20120912233005123");
  EXPECT_EQ(t.str(), "2012/09/12 23:30:05.123");
  EXPECT_EQ(t.as_decimal(), 20120912233005123L);
  EXPECT_EQ(timestamp_t(t.str17()), t);
  // Below the millisecond is dropped.
  EXPECT_EQ(timestamp_t((t + gap(ms / 2)).str17()), t);
  EXPECT_EQ(timestamp_t::unset().str17(), "00000000000000000");

  // An empty text, a single "0" and seventeen zeros are all accepted as tick 0 and raise no error.
  EXPECT_EQ(timestamp_t(std::string()).ticks(), 0);
  EXPECT_EQ(timestamp_t(std::string("0")).ticks(), 0);
  EXPECT_EQ(timestamp_t(std::string("00000000000000000")).ticks(), 0);
  int y, m, d;
  // A year of 0000 with a real month and day is not an error: the parser puts in the current UTC
  // year and keeps 1 March.
  timestamp_t(std::string("00000301000000000")).split_date(y, m, d);
  EXPECT_EQ(y, current_utc_year());
  EXPECT_EQ(m, 3);
  EXPECT_EQ(d, 1);
}

// Positions in the messages count from 0, so the "x" after 2012 is at #4 and the last of 17
// characters at #16. The byte 0xC3 is printed as 0xffffffc3 because a signed char is sign-extended
// to 32 bits.
TEST(Timestamp, Str17ParserErrors) {
  struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"2012091223300512",
       "not timestamp \"2012091223300512\" because of 17 digits expected, not 16"},
      {"2012x912233005123",
       "not timestamp \"2012x912233005123\" because of digits expected, not \"x\" (0x78) at "
       "position #4"},
      {"2012091223300512\xC3",
       "not timestamp \"2012091223300512\xC3\" because of digits expected, not \"\xC3\" "
       "(0xffffffc3) at position #16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx_test::error_of<number_format_exception_shell_t>([&] { timestamp_t t(c.text); }),
              c.message);
  }
}

TEST(Timestamp, HttpDateParses) {
  const char* rfc = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(timestamp_t(lstr_t(rfc)).ticks(), rfc7231_example_ticks);
  // The closing "GMT" may be missing, but the error table below shows that another word in its
  // place is refused.
  EXPECT_EQ(timestamp_t(lstr_t("Sun, 06 Nov 1994 08:49:37")).ticks(), rfc7231_example_ticks);
  std::string written;
  append_http_date(timestamp_t::from_ticks(rfc7231_example_ticks), written);
  EXPECT_EQ(written, rfc);

  int y, m, d;
  // The week day is not compared with known names, so "Xyz" passes, and a month may be shortened
  // to a prefix.
  timestamp_t(lstr_t("Xyz, 01 Ju 2000 00:00:00")).split_date(y, m, d);
  EXPECT_EQ(m, 6);  // the first month that starts with "Ju"

  // Absurd fields from a peer wrap arithmetically (no overflow trap, no error).
  EXPECT_NO_THROW(timestamp_t(lstr_t("Sun, 4294967295 Nov 2147483647 99999999:1:1 GMT")));
}

// A message quotes the spot where parsing stopped and then the whole text. A field counts only
// when its separator follows, so "Sun, 06" fails at the day although 06 is a number. One space
// ends a field: with two spaces after 06 the month is read as empty and passes, and "Nov" then
// fails as the year. "January" fails because it is longer than the three-letter name it would have
// to begin.
TEST(Timestamp, HttpDateErrors) {
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 UTC",
       "expected word \"GMT\" or nothing at \"UTC\" in \"Sun, 06 Nov 1994 08:49:37 UTC\""},
      {"Sun, 06 January 1994 08:49:37 GMT",
       "invalid month at \"January\" in \"Sun, 06 January 1994 08:49:37 GMT\""},
      {"Sun 06 Nov", "expected week day at \"Sun 06 Nov\" in \"Sun 06 Nov\""},
      {"Sun,", "expected week day at \"Sun\" in \"Sun,\""},
      {"Sun, 06", "expected day number at \"06\" in \"Sun, 06\""},
      {"Sun, 06 Nov", "expected month at \"Nov\" in \"Sun, 06 Nov\""},
      {"Sun, 06 Nov 1994 08:49", "expected minutes number at \"49\" in \"Sun, 06 Nov 1994 08:49\""},
      {"Sun, 06  Nov 1994 08:49:37 GMT",
       "invalid year number \"Nov\" before \"1994 08:49:37 GMT\" in \"Sun, 06  Nov 1994 08:49:37 "
       "GMT\" because of number conversion error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx_test::error_of<timestamp_format_exception_shell_t>([&] { timestamp_t t{lstr_t(c.text)}; }),
              c.message);
  }

  // A bad number field keeps the number error as the nested reason.
  try {
    timestamp_t t{lstr_t("Sun, xx Nov 1994 08:49:37 GMT")};
    // Reached only if the constructor did not throw, so a silent success cannot pass.
    FAIL();
  } catch (timestamp_format_exception_shell_t& e) {
    // These are ASSERTs because the next steps dereference the pointers; EXPECT would carry on
    // into a null.
    ASSERT_NE(e.get_reason(), nullptr);
    d_exception_t* nested = e.get_reason()->get_nested();
    ASSERT_NE(nested, nullptr);
    EXPECT_NE(dynamic_cast<number_format_exception*>(nested), nullptr);
    EXPECT_STREQ(nested->what(), "number conversion error");
  }
}

// The zone is held as UTC minus local time, so its sign is opposite to the printed offset. Local
// time is the timestamp minus the gap: 08:49:37 minus -3 h is 11:49:37 and prints +0300, while
// minus 5 h 30 min it is 03:19:37 and prints -0530.
TEST(Timestamp, ZonedDate) {
  timestamp_t t = timestamp_t::from_ticks(rfc7231_example_ticks);
  std::string east;
  append_zoned_date(zoned_timestamp_t{t, timegap_t(0, 0, -3, 0)}, east);
  EXPECT_EQ(east, "Sun, 06 Nov 1994 11:49:37 +0300");
  std::string west;
  append_zoned_date(zoned_timestamp_t{t, timegap_t(0, 30, 5, 0)}, west);
  EXPECT_EQ(west, "Sun, 06 Nov 1994 03:19:37 -0530");
}

TEST(Timestamp, UtcMinusLocal) {
  // POSIX zone texts also state what to add to local time to reach UTC, so "UTC-3" lies three
  // hours east and "EST5" five hours west.
  with_tz("UTC-3", [] {
    EXPECT_EQ(utc_minus_local(784111777), timegap_t(0, 0, -3, 0));
    // 1994-12-31 23:00 UTC is already 1995 locally.
    EXPECT_EQ(utc_minus_local(788914800), timegap_t(0, 0, -3, 0));
  });
  with_tz("EST5", [] {
    EXPECT_EQ(utc_minus_local(784111777), timegap_t(0, 0, 5, 0));
    // 1995-01-01 02:00 UTC is still 1994 locally.
    EXPECT_EQ(utc_minus_local(788925600), timegap_t(0, 0, 5, 0));
    // 1994-03-01 02:00 UTC: day of year differs within one year.
    EXPECT_EQ(utc_minus_local(762487200), timegap_t(0, 0, 5, 0));
  });
}

TEST(Timegap, UnitsAndReading) {
  // A unit is a number: 0 is seconds, 1 minutes, 2 hours, 3 days, 4 tens of days, and negative
  // values are powers of ten of a second. So (1, 4) is ten days, and (15, -9) is 15 ns, cut to one
  // 10 ns tick.
  EXPECT_EQ(timegap_t(5, timegap_t::msec).ticks(), 5 * ms);
  EXPECT_EQ(timegap_t(1, 4).ticks(), 10 * timegap_t::ticks_per_day);
  EXPECT_EQ(timegap_t(15, -9).ticks(), 1);
  EXPECT_EQ(timegap_t(3, 2, 1, 1).ticks(),
            timegap_t::ticks_per_day + timegap_t::ticks_per_hour + 2 * timegap_t::ticks_per_minute +
                3 * sec);

  timegap_t g = timegap_t(4, 3, 2, 1) + gap(5 * ms);
  // The second argument of get says how many units further up the enclosing unit lies, and 0 means
  // the whole gap. For 1 day 02:03:04.005, get(2, 1) is the 2 hours within the day, but get(2, 0)
  // is all 26 hours.
  EXPECT_EQ(g.get(3, 0), 1);
  EXPECT_EQ(g.get(2, 1), 2);
  EXPECT_EQ(g.get(1, 1), 3);
  EXPECT_EQ(g.get(-3, 3), 5);
  EXPECT_EQ(g.get(2, 0), 26);
  EXPECT_EQ(gap(1).get(-9, 0), 10);
  EXPECT_EQ(gap(12345).get(-9, -1), 0);  // outer unit below a tick
  EXPECT_EQ((-g).get(2, 1), -2);         // remainder keeps the sign

  // 40 * 1000000 ticks are 0.4 s. get cuts towards zero, while get_rounded moves any remainder
  // away from zero, giving 1 or -1; exact values such as 0 and 3 s stay as they are.
  EXPECT_EQ(gap(40 * 1000000).get(0, 0), 0);
  EXPECT_EQ(gap(40 * 1000000).get_rounded(0, 0), 1);
  EXPECT_EQ(gap(-40 * 1000000).get_rounded(0, 0), -1);
  EXPECT_EQ(gap(0).get_rounded(0, 0), 0);
  EXPECT_EQ(gap(3 * sec).get_rounded(0, 0), 3);
}

// format prints hours, minutes, seconds and milliseconds and adds days only when there are some.
// The compact form also drops leading zero hours and minutes, yet keeps them once days are shown.
// The clock form has no fraction and pads days to two digits.
TEST(Timegap, Texts) {
  struct {
    d_int64_t ticks;
    const char* format;
    const char* compact;
    const char* elapsed;
    const char* clock;
  } cases[] = {
      {0, "00:00:00.000", "00.000", "00.000", "00:00:00"},
      {5 * ms, "00:00:00.005", "00.005", "00.005", "00:00:00"},
      {59500 * ms, "00:00:59.500", "59.500", "59.500", "00:00:59"},
      {59999 * ms, "00:00:59.999", "59.999", "59.999", "00:00:59"},
      {61 * sec, "00:01:01.000", "01:01.000", "01:01.000", "00:01:01"},
      {65500 * ms, "00:01:05.500", "01:05.500", "01:05.500", "00:01:05"},
      {3 * 3600 * sec, "03:00:00.000", "03:00:00.000", "03:00:00.000", "03:00:00"},
      {timegap_t(4, 3, 2, 1).ticks() + 5 * ms, "1-02:03:04.005", "1-02:03:04.005",
       "1-02:03:04.005", "01-02:03:04"},
      {timegap_t::ticks_per_day + 7 * ms, "1-00:00:00.007", "1-00:00:00.007", "1-00:00:00.007",
       "01-00:00:00"},
  };
  for (const auto& c : cases) {
    timegap_t g = gap(c.ticks);
    // The starting contents tell the two styles apart: format replaces the string, whereas
    // append_compact and interval_to_clock_text add to its end.
    std::string f = "junk";
    g.format(f);
    EXPECT_EQ(f, c.format);
    EXPECT_EQ(g.str(), c.format);
    std::string compact = "<";
    g.append_compact(compact);
    EXPECT_EQ(compact, std::string("<") + c.compact);
    EXPECT_EQ(elapsed_time(g), c.elapsed);
    std::string clock = ">";
    interval_to_clock_text(g, clock);
    EXPECT_EQ(clock, std::string(">") + c.clock);
  }
  // 4.5 s: the clock text drops the fraction.
  std::string clock;
  interval_to_clock_text(timegap_t(4, 3, 2, 1) + gap(sec / 2), clock);
  EXPECT_EQ(clock, "01-02:03:04");
}

TEST(Timestamp, ElapsedSinceUsesTheClock) {
  timestamp_t before = timestamp_t() - timegap_t(0, 0, 2, 0);
  std::string text = elapsed_time_since(before);
  // Only hours and minutes are compared, since some time passes between the two clock readings.
  EXPECT_EQ(text.substr(0, 6), "02:00:") << text;
}

// The pair is year and month, with months from 1 to 12, and is changed in place. From May 2020, 17
// months back passes January 2020 after 4 and January 2019 after 16, ending in December 2018.
TEST(Timestamp, AddMonths) {
  struct {
    int year, month, n, year2, month2;
  } cases[] = {
      {2020, 11, 3, 2021, 2}, {2020, 1, -1, 2019, 12}, {2020, 5, -17, 2018, 12},
      {2020, 12, 0, 2020, 12}, {2020, 12, 1, 2021, 1}, {2020, 6, 24, 2022, 6},
  };
  for (const auto& c : cases) {
    std::pair<int, int> ym(c.year, c.month);
    add_months(ym, c.n);
    EXPECT_EQ(ym, std::make_pair(c.year2, c.month2)) << c.year << "-" << c.month << " + " << c.n;
  }
}

TEST(Timestamp, PtimeConversion) {
  using namespace boost::posix_time;
  timestamp_t t = timestamp_t::from_ticks(sep2012_ticks);
  ptime p = t.to_ptime();
  // The missing fraction in the ISO text shows that to_ptime drops the 123 ms, which is why the
  // way back is compared with t less 123 ms.
  EXPECT_EQ(to_iso_string(p), "20120912T233005");
  EXPECT_EQ(timestamp_t::from_ptime(p), t - gap(123 * ms));
  // Unset and never both become positive infinity, so an unset value does not survive the round
  // trip: positive infinity comes back as never.
  EXPECT_TRUE(timestamp_t::unset().to_ptime().is_pos_infinity());
  EXPECT_TRUE(timestamp_t::never().to_ptime().is_pos_infinity());
  EXPECT_TRUE(timestamp_t::from_ptime(ptime(boost::date_time::pos_infin)).is_never());
  EXPECT_EQ(timestamp_t::from_ptime(ptime(boost::date_time::neg_infin)).ticks(), 0);
  EXPECT_EQ(timestamp_t::from_ptime(ptime(boost::date_time::not_a_date_time)).ticks(), 0);
  // Boost's Gregorian dates start at year 1400, so earlier timestamps make the conversion throw.
  EXPECT_ANY_THROW(timestamp_t(0, 0, 0, 1, 1, 1300).to_ptime());
  EXPECT_ANY_THROW(timestamp_t::from_ticks(-1000000 * timegap_t::ticks_per_day).to_ptime());
}

TEST(Timestamp, NowIsTheSystemClock) {
  // gettimeofday, not time(): glibc's time() reads a coarser clock that may
  // still show the previous second.
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  timestamp_t now;
  gettimeofday(&after, nullptr);
  // Microseconds times 100 are ticks, and epoch_ticks moves the origin from 1970 to year 1. The
  // bounds are inclusive because all three readings can fall in the same microsecond.
  d_int64_t lo = (before.tv_sec * 1000000LL + before.tv_usec) * 100 + timestamp_t::epoch_ticks;
  d_int64_t hi = (after.tv_sec * 1000000LL + after.tv_usec) * 100 + timestamp_t::epoch_ticks;
  EXPECT_GE(now.ticks(), lo);
  EXPECT_LE(now.ticks(), hi);
}

}  // namespace timestamp_test

namespace timestamp_test {

// Deadlines built from "never" or from long waits must stop at the ends of
// the range instead of wrapping into the past.
TEST(Timestamp, ArithmeticSaturatesAtTheEnds) {
  const timestamp_t never = timestamp_t::never();
  const timestamp_t lowest = timestamp_t::from_ticks(INT64_MIN);
  const timegap_t day = timegap_t(1, timegap_t::day);
  EXPECT_TRUE((never + day).is_never());
  // Subtracting a negative gap moves upwards, so subtraction needs the upper limit as much as
  // addition does.
  EXPECT_TRUE((never - (-day)).is_never());
  EXPECT_TRUE((timestamp_t::from_ticks(0) + timegap_t::infinite()).is_never());
  EXPECT_EQ(INT64_MIN, (lowest - day).ticks());
  EXPECT_EQ(INT64_MIN, (lowest + (-day)).ticks());
  timestamp_t t = never;
  t += day;
  EXPECT_TRUE(t.is_never());
  t = lowest;
  t -= day;
  EXPECT_EQ(INT64_MIN, t.ticks());
  // The distance between the two ends does not fit into 64 bits, so it becomes the infinite gap,
  // or INT64_MIN the other way round.
  EXPECT_TRUE((never - lowest).is_infinite());
  EXPECT_EQ(INT64_MIN, (lowest - never).ticks());
  EXPECT_TRUE((timegap_t::infinite() + day).is_infinite());
  // INT64_MIN has no positive counterpart in 64 bits; its negation stops at INT64_MAX.
  EXPECT_EQ(INT64_MAX, (-gap(INT64_MIN)).ticks());
  // Ordinary values are untouched.
  EXPECT_EQ(sep2012_ticks + sec, (timestamp_t::from_ticks(sep2012_ticks) + gap(sec)).ticks());
}

}  // namespace timestamp_test
