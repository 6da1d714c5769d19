/*
 * Checks the arithmetic of time spans (VxTimeout) and of points in time (VxTime, VxDeadline). A
 * finite span stays between 0 and 14400000 ms, and a negative input means infinite. Adding an
 * infinite span to a time gives an undefined time, which sorts after the defined ones and whose
 * remaining span is infinite again. The deadline test replaces the clock through FakeClock, whose
 * readings come from two globals, so a test that moves them must put them back.
 */
#include <gtest/gtest.h>

#include "ipc/vx_exception.h"
#include "ipc/vx_time.h"

using namespace vexil::base;

namespace time_test {

std::int64_t g_sec = 1700000000;
std::int64_t g_usec = 123456;
// Signature required by SetVxClock: seconds and microseconds go out through the references.
void fake_clock(std::int64_t& s, std::int64_t& us) {
  s = g_sec;
  us = g_usec;
}

// Holds the replaced clock for one scope; the destructor puts the previous one back even when a
// fatal check leaves the test early.
struct FakeClock {
  FakeClock() { prev = SetVxClock(&fake_clock); }
  ~FakeClock() { SetVxClock(prev); }
  VxClockFn prev;
};

VxTimeout ms(std::int32_t v) { return VxTimeout(v, VxTimeout::kMilliseconds); }


TEST(VxTimeout, DefaultIsInfinite) {
  VxTimeout t;
  EXPECT_TRUE(t.IsInfinite());
  EXPECT_EQ(-1, t.AsUnit(VxTimeout::kSeconds));
  EXPECT_EQ(-1, t.AsUnit(VxTimeout::kMilliseconds));
  EXPECT_TRUE(t.AsDuration().is_pos_infinity());
  EXPECT_EQ("inf", t.ToString());
  struct timeval tv = {7, 7};
  // A null pointer is what select takes as "no limit". The caller's struct is still overwritten,
  // with -1 in both fields.
  EXPECT_EQ(nullptr, t.AsTimeval(&tv));
  EXPECT_EQ(-1, tv.tv_sec);
  EXPECT_EQ(-1, tv.tv_usec);
  // A finite span gives null too when there is no struct to fill, so null alone does not prove an
  // infinite span.
  EXPECT_EQ(nullptr, ms(5).AsTimeval(nullptr));
}

TEST(VxTimeout, SetClampsAndNegativeIsInfinite) {
  EXPECT_TRUE(VxTimeout(-5, VxTimeout::kSeconds).IsInfinite());
  EXPECT_TRUE(VxTimeout(-1, VxTimeout::kMilliseconds).IsInfinite());
  EXPECT_EQ(5000, VxTimeout(5, VxTimeout::kSeconds).AsUnit(VxTimeout::kMilliseconds));
  // 20000 s would be 20000000 ms and is cut to the ceiling of four hours, 14400000 ms.
  EXPECT_EQ(14400000, VxTimeout(20000, VxTimeout::kSeconds).AsUnit(VxTimeout::kMilliseconds));
  EXPECT_EQ(14400000, VxTimeout(14400, VxTimeout::kSeconds).AsUnit(VxTimeout::kMilliseconds));
  EXPECT_EQ(14400000, ms(20000000).AsUnit(VxTimeout::kMilliseconds));
  // Seconds overflow of the 32-bit product must still clamp.
  EXPECT_EQ(14400000, VxTimeout(2147483647, VxTimeout::kSeconds).AsUnit(VxTimeout::kMilliseconds));
  // Conversion to seconds truncates: 1999 / 1000 gives 1, not 2.
  EXPECT_EQ(1, ms(1999).AsUnit(VxTimeout::kSeconds));
}

TEST(VxTimeout, BadUnitRaisesParameterError) {
  VxTimeout t;
  try {
    // The cast makes a value outside the enum; the message must show it as a signed number and
    // name the method that got it.
    t.Set(5, static_cast<VxTimeout::Unit>(7));
    FAIL();
  } catch (const VxParameterError& e) {
    EXPECT_STREQ("Timeout::Set: the 'Unit' parameter contains invalid value '7'", e.what());
  }
  try {
    t.AsUnit(static_cast<VxTimeout::Unit>(-3));
    FAIL();
  } catch (const VxParameterError& e) {
    EXPECT_STREQ("Timeout::AsUnit: the 'Unit' parameter contains invalid value '-3'", e.what());
  }
}

TEST(VxTimeout, ToStringForms) {
  // Parts that are zero are left out, and a span of zero still prints "0 ms". 3723004 is 3600000 +
  // 2 * 60000 + 3 * 1000 + 4. The blanks count: timeout messages elsewhere contain this text and
  // are compared literally.
  const struct {
    std::int32_t ms;
    const char* text;
  } cases[] = {
      {0, "0 ms"},      {5000, " 5 s"},  {14400000, "4 h "}, {61001, " 1 m 1 s 1 ms"},
      {3723004, "1 h  2 m 3 s 4 ms"}, {7, " 7 ms"},  {3600000, "1 h "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, ms(c.ms).ToString()) << c.ms;
}

TEST(VxTimeout, AsTimevalAndComparisons) {
  struct timeval tv;
  EXPECT_EQ(&tv, ms(1500).AsTimeval(&tv));
  EXPECT_EQ(1, tv.tv_sec);
  EXPECT_EQ(500000, tv.tv_usec);
  // Zero must return the struct and not null, or "do not wait" would turn into "wait forever".
  EXPECT_EQ(&tv, ms(0).AsTimeval(&tv));
  EXPECT_EQ(0, tv.tv_sec);
  EXPECT_EQ(0, tv.tv_usec);

  // Infinite reads as -1 through AsUnit, yet it compares greater than the largest finite span.
  EXPECT_TRUE(ms(14400000) < kTimeoutInfinite);
  EXPECT_TRUE(kTimeoutInfinite == VxTimeout());
  EXPECT_TRUE(kTimeoutInfinite > kTimeoutMax);
  EXPECT_TRUE(ms(3) <= ms(3));
  EXPECT_TRUE(ms(4) != ms(3));
  EXPECT_EQ(0, kTimeoutNowait.AsUnit(VxTimeout::kMilliseconds));
  EXPECT_EQ(14400000, kTimeoutMax.AsUnit(VxTimeout::kMilliseconds));
  EXPECT_EQ(boost::posix_time::milliseconds(1500), ms(1500).AsDuration());
}

TEST(VxTimeout, Arithmetic) {
  VxTimeout a = ms(1000);
  a += ms(500);
  EXPECT_EQ(1500, a.AsUnit(VxTimeout::kMilliseconds));
  a += kTimeoutMax;
  EXPECT_EQ(14400000, a.AsUnit(VxTimeout::kMilliseconds));
  VxTimeout b = ms(100);
  // 100 - 300 stops at 0. A result of -200 would be dangerous, since a negative span means
  // infinite.
  b -= ms(300);
  EXPECT_EQ(0, b.AsUnit(VxTimeout::kMilliseconds));
  VxTimeout c = ms(300);
  c -= ms(100);
  EXPECT_EQ(200, c.AsUnit(VxTimeout::kMilliseconds));
}

// An undefined time equals another undefined one and is later than a defined one, so "no deadline"
// is never taken as already passed.
TEST(VxTime, UndefinedOrdering) {
  VxTime u(kTimeoutInfinite);
  EXPECT_TRUE(u.IsUndefined());
  EXPECT_TRUE(kDeadlineInfinite.IsUndefined());
  VxTime d(100, 0);
  EXPECT_TRUE(u > d);
  EXPECT_TRUE(u >= d);
  EXPECT_FALSE(u < d);
  EXPECT_FALSE(u <= d);
  EXPECT_TRUE(d < u);
  EXPECT_TRUE(d <= u);
  EXPECT_FALSE(d > u);
  EXPECT_FALSE(d >= u);
  EXPECT_TRUE(u == kDeadlineInfinite);
  EXPECT_FALSE(u < kDeadlineInfinite);
  EXPECT_TRUE(u <= kDeadlineInfinite);
  EXPECT_TRUE(u >= kDeadlineInfinite);
  EXPECT_FALSE(u > kDeadlineInfinite);
  EXPECT_TRUE(VxTime(5, 1) > VxTime(5, 0));
  // Seconds decide first; nanoseconds matter just when the seconds are equal.
  EXPECT_TRUE(VxTime(4, 999999999) < VxTime(5, 0));
}

// Nanoseconds end up between 0 and 999999999, with the excess carried into the seconds: (10, -1)
// becomes 9 s and 999999999 ns, and (10, 1500000000) becomes 11 s and 500000000 ns.
TEST(VxTime, Normalize) {
  VxTime a(10, 1000000000);
  EXPECT_EQ(11, a.GetSeconds());
  EXPECT_EQ(0, a.GetNanoseconds());
  VxTime b(10, -1000000000);
  EXPECT_EQ(9, b.GetSeconds());
  EXPECT_EQ(0, b.GetNanoseconds());
  VxTime c(10, -1);
  EXPECT_EQ(9, c.GetSeconds());
  EXPECT_EQ(999999999, c.GetNanoseconds());
  VxTime d(10, 1500000000);
  EXPECT_EQ(11, d.GetSeconds());
  EXPECT_EQ(500000000, d.GetNanoseconds());
}

TEST(VxTime, DeadlinesFromTheClock) {
  FakeClock clock;
  // The clock stands at .123456 s. Adding 999 ms gives 1122456 us, so one second is carried and
  // 122456000 ns remain.
  const struct {
    std::int32_t ms;
    std::int64_t sec;
    std::int32_t nsec;
  } cases[] = {
      {5000, 1700000005, 123456000}, {2500, 1700000002, 623456000}, {14400000, 1700014400, 123456000},
      {0, 1700000000, 123456000},    {999, 1700000001, 122456000},
  };
  for (const auto& c : cases) {
    VxDeadline d(ms(c.ms));
    EXPECT_EQ(c.sec, d.GetSeconds()) << c.ms;
    EXPECT_EQ(c.nsec, d.GetNanoseconds()) << c.ms;
  }
  VxDeadline d(ms(2500));
  EXPECT_EQ(2500, d.Remaining().AsUnit(VxTimeout::kMilliseconds));
  g_sec += 10;  // the deadline has passed
  EXPECT_EQ(0, d.Remaining().AsUnit(VxTimeout::kMilliseconds));
  g_sec -= 10;
  EXPECT_TRUE(kDeadlineInfinite.Remaining().IsInfinite());
}

TEST(VxTime, Difference) {
  VxTime u(kTimeoutInfinite);
  VxTime a(100, 0);
  VxTime b(102, 500000000);
  EXPECT_TRUE(u.Difference(a).IsInfinite());
  // Subtracting an undefined time gives 0, as does subtracting a later one; a negative span would
  // read as infinite.
  EXPECT_EQ(0, a.Difference(u).AsUnit(VxTimeout::kMilliseconds));
  EXPECT_EQ(0, a.Difference(b).AsUnit(VxTimeout::kMilliseconds));
  EXPECT_EQ(2500, b.Difference(a).AsUnit(VxTimeout::kMilliseconds));
  // The gap of 999900 s is cut to the four-hour ceiling.
  EXPECT_EQ(14400000, VxTime(1000000, 0).Difference(a).AsUnit(VxTimeout::kMilliseconds));
  VxTime now(0, 0);
  // The clock is read once and the later checks use this stored value, so the expected spans are
  // exact.
  now.SetNow();
  EXPECT_EQ(2500, (now + ms(2500)).Difference(now).AsUnit(VxTimeout::kMilliseconds));
  EXPECT_EQ(2500, (ms(2500) + now).Difference(now).AsUnit(VxTimeout::kMilliseconds));
  VxTime back = now;
  back -= ms(1500);
  EXPECT_EQ(1500, now.Difference(back).AsUnit(VxTimeout::kMilliseconds));
  VxTime inf = now;
  inf += kTimeoutInfinite;
  EXPECT_TRUE(inf.IsUndefined());
}

TEST(VxTime, ToStringMilliseconds) {
  const std::string a = VxTime(1700000000, 7000000).ToString();
  const std::string b = VxTime(1700000000, 700000000).ToString();
  EXPECT_EQ(".7", a.substr(a.size() - 2));
  EXPECT_EQ(".700", b.substr(b.size() - 4));
  EXPECT_EQ(23u, b.size());  // "YYYY-MM-DD HH:MM:SS.700"
}

}  // namespace time_test
