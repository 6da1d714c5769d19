/*
 * Compares text helpers with fixed input and output: case-blind strings, times and sizes,
 * encodings, log escaping, trimming and sizes read from the environment. Most tests walk a table
 * whose rows sit on the edges where the result changes form. The escaping tests also feed results
 * back in or try each byte value, to show rules that hold beyond the table. Results that depend on
 * the clock, the working directory or chance are checked against a range or against the system's
 * own answer.
 */
#include "kern/textutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "kern/exceptions.h"
#include "kern/timestamp.h"

#include "tests/support/support.h"

namespace textutil_test {

// Lets string literals be passed to functions that take unsigned bytes.
const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Sets an environment variable for one scope.
using vx_test::env_guard_t;


TEST(Textutil, CiStringComparesWithoutCaseButKeepsIt) {
  ci_string a("Section/Key");
  EXPECT_EQ(a, ci_string("SECTION/key"));
  EXPECT_EQ(std::string(a.c_str()), "Section/Key");
  // Length decides before content, so this is not dictionary order. For equal lengths letters
  // compare without case: a comes before B, though its character code is larger.
  EXPECT_LT(ci_string("ab"), ci_string("ABC"));  // shorter first
  EXPECT_LT(ci_string("a"), ci_string("B"));
  EXPECT_EQ(a.find("/KEY"), 7u);
  std::map<ci_string, int> m;
  m["Name"] = 1;
  // Finds the entry made under "Name" and overwrites its value; the key keeps its first spelling.
  m["NAME"] = 2;
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m["name"], 2);
}

TEST(Textutil, DurationTexts) {
  // An hour part of zero is left out even after a day count: 86460 seconds, a day and a minute,
  // gives 1-01:00. With an hour more and a second, 90061 gives 1-01:01:01.
  struct {
    unsigned long seconds;
    const char* text;
  } cases[] = {
      {0, "00:00"}, {59, "00:59"}, {3600, "01:00:00"}, {86460, "1-01:00"}, {90061, "1-01:01:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
  long now = timestamp_t().unix_time();
  std::string age = age_text(now - 3600);
  // The clock may move on by a second between reading now and the call.
  EXPECT_TRUE(age == "01:00:00" || age == "01:00:01") << age;
  EXPECT_EQ(age_text(now + 1000), "00:00");  // a stamp from the future has no age
}

TEST(Textutil, StampTexts) {
  EXPECT_EQ(stamp_to_ymd_text("20120912153045123"), "2012/09/12 15:30:45.123");
  EXPECT_EQ(stamp_to_dmy_text("20120912153045123"), "12/09/2012 15:30:45.123");
  // The format needs exactly 17 digits; this text has 18 and comes back unchanged.
  EXPECT_EQ(stamp_to_ymd_text("201209121530451234"), "201209121530451234");
  EXPECT_EQ(stamp_to_dmy_text(""), "");
}

TEST(Textutil, WeekDayNames) {
  EXPECT_STREQ(weekday_name(0), "Monday");
  EXPECT_STREQ(weekday_name(6), "Sunday");
  EXPECT_STREQ(weekday_name(7), "Error");
  // Two-letter, three-letter and full names are accepted in either case, but not a length in
  // between such as Mond. 0xFFFFFFFF reports failure.
  struct {
    const char* name;
    unsigned day;
  } cases[] = {{"SUNDAY", 6}, {"mo", 0}, {"Wed", 2}, {"thursday", 3}, {"Fr", 4},
               {"Mond", 0xFFFFFFFFu}, {"", 0xFFFFFFFFu}, {"S", 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(parse_weekday(c.name), c.day) << c.name;
  EXPECT_EQ(parse_weekday(nullptr), 0xFFFFFFFFu);
}

TEST(Textutil, SizeToText) {
  // The change from bytes to K comes between 1635 and 1636, not at 1024. Division drops the
  // remainder, so 2047 gives 1K. G is the largest unit: 2 to the 62nd divided by 2 to the 30th
  // gives 4294967296G.
  struct {
    d_uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1635, "1635B"},
      {1636, "1K"},
      {2047, "1K"},
      {5ULL << 30, "5G"},
      {8ULL << 40, "8192G"},
      {1ULL << 62, "4294967296G"},  // past the int range the number stays whole
  };
  for (const auto& c : cases) EXPECT_EQ(size_to_text(c.bytes), c.text);
}

TEST(Textutil, HexAndQTexts) {
  const unsigned char data[] = {0x00, 0xAB, 0x7F, '='};
  EXPECT_EQ(to_hex_text(data, 4), "00ab7f3d");
  EXPECT_EQ(sized_hex_text(data, 2, false), "2 00ab");
  // The flag pads the length to sixteen digits, which gives the prefix a fixed width.
  EXPECT_EQ(sized_hex_text(data, 2, true), "0000000000000002 00ab");
  // The equals sign is doubled, while the newline and the byte 0xE9 become = with two hex digits;
  // the tilde stays.
  EXPECT_EQ(ascii_q_text(bytes("a=b\n~\xE9"), 6), "6b =?ASCII?Q?a==b=0A~=E9?=");
  // The literal is split because two question marks followed by = would form a trigraph.
  EXPECT_EQ(ascii_q_text(data, 0), "0b =?ASCII?Q?" "?=");
}

TEST(Textutil, LogEscapedTextStaysOnOneLine) {
  struct row_t {
    // A std::string, because one row holds a zero byte that would end a plain C string.
    std::string in;
    const char* out;
  };
  const row_t rows[] = {
      {"", ""},
      {"PING 12 ~x\"y\"", "PING 12 ~x\"y\""},
      {"\nFORGED ", "%0AFORGED "},
      {"a\r\nb\tc\x1b[2J", "a%0D%0Ab%09c%1B[2J"},
      {std::string("n\0ul\x7f", 5), "n%00ul%7F"},
      // '%' stays: the server's texts are %-quoted, and escaping again
      // changes nothing.
      {"you%Sare 100%", "you%Sare 100%"},
      {"%0AFORGED ", "%0AFORGED "},
      // Bytes above 0x7F are not control bytes: text in other scripts stays.
      {"\xD0\x9F\xE9", "\xD0\x9F\xE9"},
  };
  for (const row_t& r : rows) {
    EXPECT_EQ(r.out, log_escaped(r.in)) << r.out;
    EXPECT_EQ(r.out, log_escaped(r.in.data(), r.in.size())) << r.out;
    // Escaping the result once more must change nothing.
    EXPECT_EQ(r.out, log_escaped(r.out)) << r.out;
  }
  for (int c = 0; c < 256; ++c) {
    const std::string one = log_escaped(std::string(1, static_cast<char>(c)));
    // The cast matters where char is signed: bytes above 0x7F would be negative and pass for
    // control bytes.
    for (char e : one) EXPECT_FALSE(static_cast<unsigned char>(e) < 0x20 || e == 0x7F) << c;
  }
}

// A field a peer chooses: escaped, and past the limit cut with the count of
// the escaped bytes left out (as every cut note counts); the limit counts
// the field's own bytes, not escapes, and the cut splits neither a UTF-8
// sequence nor an escape that the caller made.
TEST(Textutil, LogFieldIsEscapedAndBounded) {
  const std::size_t limit = log_field_limit;
  EXPECT_EQ(1024u, limit);
  const std::string at_limit(limit, 'u');
  const std::string breaks(limit, '\n');
  struct row_t {
    std::string in;
    std::string out;
  };
  // 256 KB less the 1024 kept bytes leaves 261120. Two left-out carriage returns count as 6, since
  // each escapes to three characters. A sequence crossing the limit is dropped whole: with one
  // byte of room, the two-byte character and the v after it make 3. 0xC0 starts no valid sequence,
  // so the cut may fall right behind it.
  const row_t rows[] = {
      {"", ""},
      {"user\nFORGED", "user%0AFORGED"},
      {at_limit, at_limit},
      {at_limit + "v", at_limit + "...(1 bytes more)"},
      {std::string(256 * 1024, 'u'), at_limit + "...(261120 bytes more)"},
      // Each of the first 1024 bytes is kept, escaped.
      {breaks + "\r\r", log_escaped(breaks) + "...(6 bytes more)"},
      {std::string(limit - 1, 'u') + "\x1b\x1b", std::string(limit - 1, 'u') + "%1B...(3 bytes more)"},
      {std::string(limit - 1, 'u') + "\xc3\xa9v", std::string(limit - 1, 'u') + "...(3 bytes more)"},
      {std::string(limit - 2, 'u') + "\xe2\x82\xacv", std::string(limit - 2, 'u') + "...(4 bytes more)"},
      {std::string(limit - 2, 'u') + "%0Av", std::string(limit - 2, 'u') + "...(4 bytes more)"},
      {std::string(limit - 1, 'u') + "\xc0\x80v", std::string(limit - 1, 'u') + "\xc0...(2 bytes more)"},
  };
  for (const row_t& r : rows) {
    // The failure message prints the size, as the inputs are long and may hold raw control bytes.
    EXPECT_EQ(r.out, log_field(r.in)) << r.in.size();
    EXPECT_EQ(r.out, log_field(r.in.data(), r.in.size())) << r.in.size();
  }
}

TEST(Textutil, CaseCopiesAndTrim) {
  EXPECT_EQ(to_upper_copy(bytes("abC1"), 4), "ABC1");
  EXPECT_EQ(to_lower_copy(bytes("ABc1"), 4), "abc1");
  EXPECT_EQ(to_upper_copy(std::wstring(L"abc")), L"ABC");
  EXPECT_EQ(to_lower_copy(std::wstring(L"ABC")), L"abc");

  // Space, tab, CR, LF and form feed are trimmed at the ends; vertical tab is not, and inner
  // blanks stay.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{" \t a b \r\n", "a b"}, {"\v", "\v"}, {" \f\r\n\t", ""}, {"", ""}, {"x", "x"}};
  for (const auto& c : cases) {
    std::string s(c.in);
    trim(s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(Textutil, SmallHelpers) {
  // Separators are counted, so the gap between two commas is a field too.
  EXPECT_EQ(count_fields("a,b,,c", ','), 4u);
  EXPECT_EQ(count_fields("", ','), 0u);
  EXPECT_EQ(count_fields("abc", ','), 1u);

  std::string out;
  EXPECT_TRUE(convert_string("t\xE9xt", out));
  EXPECT_EQ(out, "t\xE9xt");
  EXPECT_EQ(converted_copy("x"), "x");

  EXPECT_EQ(bounded_strlen("abc", 10), 3u);
  EXPECT_EQ(bounded_strlen("abcdef", 4), 4u);
  // Counting stops at the zero, so the letter behind it is not reached.
  const unsigned short u[] = {'a', 'b', 0, 'c'};
  EXPECT_EQ(ucs2_length(u), 2u);
}

TEST(Textutil, ErrorTextLines) {
  // The blank before "because of" is replaced by CR LF. "and unix error is" starts a new line in
  // the same way, and a semicolon with its blank vanishes into the break.
  EXPECT_EQ(error_text_lines("cannot open file \"a\" because of No such file or directory (errno=2)"),
            "cannot open file \"a\"\r\nbecause of No such file or directory (errno=2)");
  EXPECT_EQ(error_text_lines("a; b and unix error is 5 because of c"),
            "a\r\nb\r\nand unix error is 5\r\nbecause of c");
  EXPECT_EQ(error_text_lines("plain"), "plain");
}

TEST(Textutil, CurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The old content shows that the call replaces the string instead of appending.
  std::string out = "junk";
  current_directory(out);
  // The result ends in a slash, and the root directory does not get a second one.
  EXPECT_EQ(out, std::string(cwd) + (std::string(cwd) == "/" ? "" : "/"));
}

TEST(Textutil, RandomText) {
  const std::string alphabet =
      "qwertyuiopasdfghjklzxcvbnm1234567890QWERTYUIOPASDFGHJKLZXCVBNM";
  std::set<std::size_t> lengths;
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    std::string s;
    // The upper bound is exclusive, so lengths run from 4 to 7. With 300 draws it is practically
    // certain that both ends occur.
    random_text(s, 4, 8);
    lengths.insert(s.size());
    for (char c : s) {
      ASSERT_NE(alphabet.find(c), std::string::npos);
      seen.insert(c);
    }
  }
  EXPECT_EQ(*lengths.begin(), 4u);
  EXPECT_EQ(*lengths.rbegin(), 7u);
  // The alphabet has 62 characters; asking for more than 50 leaves room for chance.
  EXPECT_GT(seen.size(), 50u);
  std::string fixed;
  random_text(fixed, 5, 5);
  EXPECT_EQ(fixed.size(), 5u);
  random_text(fixed, 5, 2);  // reversed range: the minimum, not a huge length
  EXPECT_EQ(fixed.size(), 5u);
}

TEST(Textutil, EnvSize) {
  const char* name = "VEXIL_TEST_ENV_SIZE";
  {
    env_guard_t g(name, nullptr);
    EXPECT_EQ(env_size(name, 77), 77u);
  }
  // K, M and G multiply by powers of 1024 in either case: 10m is 10 times 1048576. The number is
  // read as a floating value and its fraction dropped, so 1e3 gives 1000 and 1.9 gives 1.
  struct {
    const char* value;
    d_uint64_t size;
  } cases[] = {{"64K", 65536}, {"10m", 10485760}, {"5", 5}, {"2G", 2147483648ULL},
               {"1e3", 1000},  {"1.9", 1}};
  for (const auto& c : cases) {
    env_guard_t g(name, c.value);
    EXPECT_EQ(env_size(name, 0), c.size) << c.value;
  }
  // Nothing may follow the suffix, and a suffix without a number is refused too.
  for (const char* bad : {"12K3", "x", "K", ""}) {
    env_guard_t g(name, bad);
    EXPECT_THROW(env_size(name, 0), number_format_exception_shell_t) << bad;
  }
  env_guard_t g(name, "");
  try {
    env_size(name, 0);
  } catch (number_format_exception_shell_t& e) {
    EXPECT_STREQ(e.what(), "empty string");
  }
}

}  // namespace textutil_test
