/*
 * Checks conversions between numbers and text, printf-style formatting, error texts and a few
 * process facts, against fixed values or what the system itself reports. Accepted inputs are
 * compared by value; for rejected ones a helper turns the exception into its message, so wording
 * and reported position are part of what is pinned. The tests share a fixture that sets the C
 * locale before each of them, because printf output depends on the decimal separator. The error
 * text test carries errno from one statement to the next, so the order of its steps matters.
 */
#include "kern/conv.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cmath>
#include <clocale>
#include <cstring>
#include <string>

#include "kern/exceptions.h"
#include "kern/lstr.h"
#include "tests/support/support.h"

namespace conv_test {

// The text of the number_format_exception raised by f.
template <typename F>
std::string conv_error_of(F f) {
  // f is handed over uncalled, so the conversion runs inside the helper, where its exception can
  // be caught.
  return vx_test::error_of<number_format_exception_shell_t>(f);
}

// Number texts depend on the decimal separator: pin the C locale.
class Conv : public ::testing::Test {
 protected:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};


TEST_F(Conv, DecimalParsersAcceptTheirForms) {
  EXPECT_EQ(0, string_to_int64(lstr_t("-")));
  EXPECT_EQ(0, string_to_int64(lstr_t("+")));
  EXPECT_EQ(-42, string_to_int64(lstr_t("-42")));
  // The lowest value is written as a subtraction because 9223372036854775808 does not fit a long
  // long before the minus is applied.
  EXPECT_EQ(-9223372036854775807LL - 1, string_to_int64(lstr_t("-9223372036854775808")));

  struct u64_row_t {
    const char* text;
    d_uint64_t value;
  };
  // The exponent is applied before the fraction is dropped: 2.5e1 gives 25, and 25e-1 is 2.5 and
  // gives 2. Comma and point are both decimal separators. A bare "1e" counts as 1, whereas "1e+"
  // is an error in the next test.
  const u64_row_t u64_rows[] = {
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},  // digits wrap modulo 2^64
      {"1e3", 1000},
      {"2.5e1", 25},
      {"1e", 1},
      {"1.9", 1},
      {"1,9", 1},
      {"25e-1", 2},
      {"1E+2", 100},
  };
  for (const auto& row : u64_rows)
    EXPECT_EQ(row.value, string_to_uint64(lstr_t(row.text))) << row.text;

  EXPECT_DOUBLE_EQ(1.5, string_to_double(lstr_t("1,5")));
  EXPECT_DOUBLE_EQ(-0.25, string_to_double(lstr_t("-2.5e-1")));
  EXPECT_DOUBLE_EQ(-5.0, string_to_double(lstr_t("-5")));
  EXPECT_DOUBLE_EQ(0.125, string_to_double(lstr_t(".125")));
  // exponent: low 32 bits of its digits, read as signed
  EXPECT_TRUE(std::isinf(string_to_double(lstr_t("1e-2147483648"))));
  EXPECT_DOUBLE_EQ(1.0, string_to_double(lstr_t("1e-4294967296")));  // exponent 0
  // A value made too large by its exponent stops at the maximum, unlike the plain digit string for
  // 2^64 above, which wraps to 0.
  EXPECT_EQ(~d_uint64_t(0), string_to_uint64(lstr_t("1e30")));  // saturates

  // A negative number is reduced modulo 2^32, so -1 becomes 4294967295 and -5 becomes 4294967291.
  EXPECT_EQ(4294967295u, string_to_num(lstr_t("-1")));
  EXPECT_EQ(4294967291u, string_to_num(lstr_t("-5")));
  EXPECT_EQ(1u, string_to_num(lstr_t("4294967297")));  // low 32 bits
  // Leading zeros are allowed in the strict form and do not switch to octal.
  EXPECT_EQ(7u, string_to_num_strict(lstr_t("007")));

  // only the slice is read, not what follows it
  const char* buf = "12345";
  // The slice has no terminator of its own; a parser that ran on to the NUL would return 12345.
  EXPECT_EQ(123u, string_to_num(lstr_t(std::size_t(3), buf)));
}

TEST_F(Conv, DecimalParserErrors) {
  struct row_t {
    const char* what;
    std::string expected;
  };
  // The messages are collected while this table is built, and each is matched by index with the
  // list that follows, so a new row needs its text at the same place there.
  const row_t rows[] = {
      {"int64 empty", conv_error_of([] { string_to_int64(lstr_t("")); })},
      {"uint64 -1", conv_error_of([] { string_to_uint64(lstr_t("-1")); })},
      {"uint64 1e+", conv_error_of([] { string_to_uint64(lstr_t("1e+")); })},
      {"double 1.5.5", conv_error_of([] { string_to_double(lstr_t("1.5.5")); })},
      {"double -1.5.5", conv_error_of([] { string_to_double(lstr_t("-1.5.5")); })},
      {"strict +1", conv_error_of([] { string_to_num_strict(lstr_t("+1")); })},
      {"strict 1.0", conv_error_of([] { string_to_num_strict(lstr_t("1.0")); })},
      {"num abc", conv_error_of([] { string_to_num(lstr_t("abc")); })},
      {"num 1 2", conv_error_of([] { string_to_num(lstr_t("1 2")); })},
      {"num high byte", conv_error_of([] { string_to_num(lstr_t("9\xe9")); })},
      {"uint64 1e5e", conv_error_of([] { string_to_uint64(lstr_t("1e5e")); })},
  };
  const char* const expected[] = {
      "empty string",
      "illegal char \\x2d in string \"-1\" at position 0",
      "no exponent present in string \"1e+\" after sign at position 1",
      "illegal char \\x2e in string \"1.5.5\" at position 3",
      "illegal char \\x2e in string \"-1.5.5\" at position 3",
      "illegal char \\x2b in string \"+1\" at position 0",
      "illegal char \\x2e in string \"1.0\" at position 1",
      "illegal char \\x61 in string \"abc\" at position 0",
      "illegal char \\x20 in string \"1 2\" at position 1",
      "illegal char \\xe9 in string \"9\xe9\" at position 1",
      "illegal char \\x65 in string \"1e5e\" at position 3",
  };
  // Stops the build when one table gains a row and the other does not, since the loop indexes both
  // with the same i.
  static_assert(sizeof(rows) / sizeof(rows[0]) == sizeof(expected) / sizeof(expected[0]), "");
  for (std::size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
    EXPECT_EQ(expected[i], rows[i].expected) << rows[i].what;

  // the error travels as a number_format_exception reason
  try {
    string_to_num(lstr_t("x"));
    FAIL();
  } catch (d_exception_t_shell_t& e) {
    // The handler names a different shell type from the one conv_error_of expects, so the cast on
    // the reason is what identifies the kind of error.
    EXPECT_NE(nullptr, dynamic_cast<number_format_exception*>(e.get_reason()));
  }
}

TEST_F(Conv, HexParser) {
  EXPECT_EQ(255u, hex_string_to_num(lstr_t("ff")));
  EXPECT_EQ(255u, hex_string_to_num(lstr_t("FF")));
  // Nine digits are one more than 32 bits can hold: the leading 1 is shifted out and the low eight
  // digits remain.
  EXPECT_EQ(0x23456789u, hex_string_to_num(lstr_t("123456789")));
  EXPECT_EQ(0xDEADBEEFu, hex_string_to_num(lstr_t("deadBEEF")));
  EXPECT_EQ("empty string", conv_error_of([] { hex_string_to_num(lstr_t("")); }));
  // the quoted text is what follows the bad byte
  EXPECT_EQ("illegal char 0x78 in string \"10\" at position 1",
            conv_error_of([] { hex_string_to_num(lstr_t("0x10")); }));
  EXPECT_EQ("illegal char 0xffffff80 in string \"1\" at position 1",
            conv_error_of([] { hex_string_to_num(lstr_t("a\x80"
                                                    "1")); }));
  EXPECT_EQ("illegal char 0x20 in string \"\" at position 2",
            conv_error_of([] { hex_string_to_num(lstr_t("ab ")); }));

  const char* digits = "0123456789ABCDEF";
  for (unsigned v = 0; v < 16; ++v) {
    // Digits are produced in upper case, and hex_value must turn each one back into the same
    // number. Lower case is accepted on input only.
    EXPECT_EQ(digits[v], hex_digit(v));
    EXPECT_EQ(static_cast<int>(v), hex_value(digits[v]));
  }
  EXPECT_EQ('?', hex_digit(16));
  EXPECT_EQ(10, hex_value('a'));
  EXPECT_EQ(15, hex_value('f'));
  // Most of these are the direct neighbours of the valid ranges, such as '/' and ':' around the
  // digits or '@' and 'G' around A to F, where a bound that is off by one would show.
  for (char c : {'g', 'G', ' ', 'x', '/', ':', '@', '`'}) EXPECT_EQ(-1, hex_value(c)) << c;
  // Where char is signed this argument is negative, so it must not be used as a table index as it
  // stands.
  EXPECT_EQ(-1, hex_value('\xff'));
}

TEST_F(Conv, FormatKeepsExactLengthAroundTheFirstBuffer) {
  // 1023 characters and the terminator just fill 1024 bytes, and 1024 characters are the first
  // length that needs more room. Zero checks that an empty result clears the old content.
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    std::string want(n, 'a');
    std::string out = "old content";
    format(out, "%s", want.c_str());
    EXPECT_EQ(want, out) << n;
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(want, format("%s", want.c_str()));
  }
  EXPECT_EQ("x=5 y=ab", format("x=%d y=%s", 5, "ab"));
}

TEST_F(Conv, LastErrorTextLeavesErrnoAlone) {
  errno = 0;
  EXPECT_EQ("No errors detected", get_last_error());
  EXPECT_EQ(0, errno);
  errno = ENOENT;
  EXPECT_EQ(std::string(std::strerror(ENOENT)) + " (errno=" + std::to_string(ENOENT) + ")",
            get_last_error());
  EXPECT_EQ(ENOENT, errno);
  // A code passed as an argument is described instead of the current errno, and errno is left
  // alone here too.
  EXPECT_EQ("No such file or directory (errno=2)", get_last_error(2));
  EXPECT_EQ(ENOENT, errno);

  {
    // The guard puts back the errno it found when its scope ends, so EINVAL is gone and ENOENT is
    // visible again.
    errno_guard_t guard;
    errno = EINVAL;
  }
  EXPECT_EQ(ENOENT, errno);
  set_errno(EACCES);
  int e = 0;
  get_errno(e);
  EXPECT_EQ(EACCES, e);
}

TEST_F(Conv, NumbersToText) {
  // The width follows from the argument type and not from the value: 16 digits for 64 bits, 8 for
  // an unsigned int.
  EXPECT_EQ("00000000deadbeef", to_hex_string(d_uint64_t(0xdeadbeef)));
  EXPECT_EQ("0000abcd", to_hex_string(0xabcdu));
  EXPECT_EQ("1.500000", to_string(1.5));
  EXPECT_EQ("-0.250000", to_string(-0.25f));
  EXPECT_EQ("-9223372036854775808", to_string(-9223372036854775807LL - 1));
  EXPECT_EQ("18446744073709551615", to_string(18446744073709551615ULL));
  EXPECT_EQ("-7", to_string(-7L));
  EXPECT_EQ("7", to_string(7UL));
  EXPECT_EQ("-7", to_string(-7));
  EXPECT_EQ("4294967295", to_string(4294967295u));
  EXPECT_EQ("-32768", to_string(static_cast<short>(-32768)));
  EXPECT_EQ("65535", to_string(static_cast<unsigned short>(65535)));
  // The char types are printed as numbers and not as characters.
  EXPECT_EQ("-1", to_string(static_cast<signed char>(-1)));
  EXPECT_EQ("255", to_string(static_cast<unsigned char>(255)));
  EXPECT_EQ(301u, to_string(1e300).find('.'));  // long "%lf" output is kept whole
  // 1e300 has 301 digits before the point, then come the point and six decimals, 308 in all.
  EXPECT_EQ(308u, to_string(1e300).size());

  // The string is reused with its earlier content by the calls below, so an overload that appended
  // instead of replacing would fail.
  std::string out = "previous";
  to_string_word(out, 0x1234UL);
  EXPECT_EQ("0000000000001234", out);
  to_string(out, 2.0);
  EXPECT_EQ("2.000000", out);
  to_string(out, 0.5f);
  EXPECT_EQ("0.500000", out);
  to_string(out, -3LL);
  EXPECT_EQ("-3", out);
  to_string(out, 3ULL);
  EXPECT_EQ("3", out);
  to_string(out, -4L);
  EXPECT_EQ("-4", out);
  to_string(out, 4UL);
  EXPECT_EQ("4", out);
  to_string(out, -5);
  EXPECT_EQ("-5", out);
  to_string(out, 5u);
  EXPECT_EQ("5", out);
  to_string(out, static_cast<short>(-6));
  EXPECT_EQ("-6", out);
  to_string(out, static_cast<unsigned short>(6));
  EXPECT_EQ("6", out);
  to_string(out, static_cast<signed char>(-128));
  EXPECT_EQ("-128", out);
  to_string(out, static_cast<unsigned char>(200));
  EXPECT_EQ("200", out);

  std::string p = to_string(reinterpret_cast<const void*>(0x1234));
  // Only a minimum length is required, which leaves room for a prefix before the digits.
  EXPECT_GE(p.size(), 16u);
  EXPECT_NE(std::string::npos, p.find("1234"));
}

TEST_F(Conv, ProcessFacts) {
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  std::string name = get_host_name();
  // The length is compared and not the text, so a name whose whitespace was replaced character by
  // character still passes.
  EXPECT_EQ(std::strlen(u.nodename), name.size());
  EXPECT_EQ(std::string::npos, name.find_first_of(" \t\r\n\f\v"));
  EXPECT_EQ(getpid(), current_process_id());
  EXPECT_EQ(static_cast<unsigned long>(pthread_self()), current_thread_id());

  // 1970 had 365 days, so this is midnight UTC on the first day of 1971: tm_year 71, counted from
  // 1900, and tm_yday 0.
  time_t t = 86400 * 365;
  struct tm tm_utc;
  utc_time(&t, &tm_utc);
  EXPECT_EQ(71, tm_utc.tm_year);
  EXPECT_EQ(0, tm_utc.tm_yday);
  struct timeval tv;
  time_of_day(&tv);
  EXPECT_GT(tv.tv_sec, 1600000000);
}

}  // namespace conv_test
