/*
 * Tests the lstr_t slice, the growable mbuf_t buffer, the operators that append to a std::string,
 * and the whole-file helpers. A slice is a pointer with a length: cutting returns one piece and
 * shrinks the slice to the rest, without needing a terminating NUL. Number parsing works on such
 * slices and reports bad input by exceptions whose texts are compared. The buffer tests fix its
 * capacity steps and what the editing calls return.
 */
#include "kern/lstr.h"

#include <fcntl.h>
#include <locale.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kern/exceptions.h"
#include "tests/support/support.h"

namespace lstr_test {

// Message of the number error raised by f.
const auto number_error = &vx_test::error_of<number_format_exception_shell_t>;

// token is what the cut returns and rest what stays in the slice. If no separator is found,
// must_find decides: true gives an empty token and leaves "ab" in place, false takes all of "ab"
// as the token.
struct cut_case_t {
  const char* text;
  bool must_find;
  const char* token;
  const char* rest;
};


TEST(Lstr, CutTokenAtByte) {
  const cut_case_t cases[] = {
      {"a,b", false, "a", "b"},   {",b", false, "", "b"},  {"ab", false, "ab", ""},
      {"ab", true, "", "ab"},     {"a,", true, "a", ""},   {"", true, "", ""},
  };
  for (const cut_case_t& c : cases) {
    // Cutting changes the slice, so each case starts with a new one.
    lstr_t s(c.text);
    lstr_t tok = s.cut_token(',', c.must_find);
    EXPECT_EQ(tok.str(), c.token) << c.text << " " << c.must_find;
    EXPECT_EQ(s.str(), c.rest) << c.text << " " << c.must_find;
  }
}

TEST(Lstr, CutTokenAtSetSkipsTheWholeRun) {
  // With a set, a run of its characters counts as one separator, so "a  \t b" gives "a" and "b"
  // with no empty tokens between.
  const lstr_set_t blanks(lstr_t(" \t"));
  const cut_case_t cases[] = {
      {"a  \t b", false, "a", "b"},
      {"a   ", true, "", "a"},   // trailing run: last token, must_find keeps it
      {"a   ", false, "a", ""},
      {"ab", true, "", "ab"},
      {"ab", false, "ab", ""},
  };
  for (const cut_case_t& c : cases) {
    lstr_t s(c.text);
    lstr_t tok = s.cut_token(blanks, c.must_find);
    EXPECT_EQ(tok.str(), c.token) << "'" << c.text << "' " << c.must_find;
    EXPECT_EQ(s.str(), c.rest) << "'" << c.text << "' " << c.must_find;
  }
}

TEST(Lstr, CutTokenAtSeparator) {
  lstr_t s("p because of q");
  EXPECT_EQ(s.cut_token(" because of ", true).str(), "p");
  EXPECT_EQ(s.str(), "q");

  lstr_t n("x BeCaUsE oF y");
  EXPECT_EQ(n.cut_token_nocase(" because of ", true).str(), "x");
  EXPECT_EQ(n.str(), "y");

  lstr_t none("abc");
  // The failed cut leaves the slice unchanged, so the next call can take it whole.
  EXPECT_EQ(none.cut_token("--", true).str(), "");
  EXPECT_EQ(none.str(), "abc");
  EXPECT_EQ(none.cut_token("--", false).str(), "abc");
  EXPECT_TRUE(none.empty());
}

TEST(Lstr, RcutTokenFromTheBack) {
  // Cuts at the last separator and returns what follows it, leaving the front part, with its
  // earlier separators, in the slice.
  lstr_t s("x/y/z");
  EXPECT_EQ(s.rcut_token('/', true).str(), "z");
  EXPECT_EQ(s.str(), "x/y");

  lstr_t no("xyz");
  EXPECT_EQ(no.rcut_token('/', true).str(), "");
  EXPECT_EQ(no.str(), "xyz");
  EXPECT_EQ(no.rcut_token('/', false).str(), "xyz");
  EXPECT_TRUE(no.empty());

  const lstr_set_t blanks(lstr_t(" \t"));
  lstr_t set("a b \t c");
  EXPECT_EQ(set.rcut_token(blanks, true).str(), "c");
  EXPECT_EQ(set.str(), "a b");
  // Mirrors the trailing run seen from the front: the blanks are removed, but "c" stays in the
  // slice as the last token.
  lstr_t lead("  c");
  EXPECT_EQ(lead.rcut_token(blanks, true).str(), "");
  EXPECT_EQ(lead.str(), "c");

  lstr_t sep("a::b::c");
  EXPECT_EQ(sep.rcut_token("::", true).str(), "c");
  EXPECT_EQ(sep.str(), "a::b");
  lstr_t nsep("a AND b");
  EXPECT_EQ(nsep.rcut_token_nocase(" and ", true).str(), "b");
  EXPECT_EQ(nsep.str(), "a");
}

TEST(Lstr, TrimAndSkip) {
  lstr_t s(" \r\n\t\fab c\f\t\n\r ");
  EXPECT_EQ(s.trim().str(), "ab c");
  EXPECT_EQ(s.len, 14u);  // trim returns a copy

  lstr_t x("xxabxx");
  // Unlike trim(), ltrim() and rtrim() change the slice itself and remove only the given
  // character.
  x.ltrim('x');
  EXPECT_EQ(x.str(), "abxx");
  x.rtrim('x');
  EXPECT_EQ(x.str(), "ab");

  lstr_t t("  a  b c");
  // Leading blanks and runs of blanks are passed over: if each blank ended a token, two steps
  // would only reach "a".
  t.skip_tokens(2, ' ');
  EXPECT_EQ(t.str(), "c");

  lstr_t c("abcdef");
  EXPECT_EQ(c.cut(2).str(), "ab");
  // Asking for more than is left returns what there is, here the last four bytes.
  EXPECT_EQ(c.cut(10).str(), "cdef");
  EXPECT_TRUE(c.empty());
}

TEST(Lstr, SearchAndCompare) {
  lstr_t s("hello");
  EXPECT_EQ(s.find('l'), 2);
  EXPECT_EQ(s.rfind('l'), 3);
  EXPECT_EQ(s.find('z'), -1);
  EXPECT_EQ(lstr_t().rfind('a'), -1);
  EXPECT_TRUE(s.has_any_of(3, "xyo"));
  EXPECT_FALSE(s.has_any_of(2, "xy"));
  EXPECT_TRUE(s.starts_with(2, "he"));
  // A prefix longer than the slice cannot match, while the empty suffix below matches everywhere.
  EXPECT_FALSE(s.starts_with(6, "hello!"));
  EXPECT_TRUE(s.ends_with(0, ""));
  EXPECT_TRUE(s.ends_with_nocase(3, "LLO"));
  EXPECT_TRUE(s.contains(2, "ll"));
  EXPECT_TRUE(s.contains_nocase(2, "EL"));
  EXPECT_FALSE(s.contains(2, "le"));
  EXPECT_TRUE(s.equals_nocase("HeLLo"));
  EXPECT_FALSE(s == lstr_t("hell"));

  // As a signed byte 0x80 is -128, which sorts before 'b' (98); an unsigned comparison would give
  // the opposite order.
  const char high[] = {'a', static_cast<char>(0x80)};
  EXPECT_TRUE(lstr_t(2, high) < lstr_t("ab"));  // signed bytes
  EXPECT_TRUE(lstr_t("ab") < lstr_t("abc"));
  // Neither is less than the other, so an ordered container using this comparison treats them as
  // the same key.
  EXPECT_FALSE(lstr_t("abc").less_nocase("ABC"));
  EXPECT_FALSE(lstr_t("ABC").less_nocase("abc"));
  EXPECT_TRUE(lstr_t("ab").less_nocase("abc"));
  nocase_less less;
  EXPECT_TRUE(less("a", "B"));

  EXPECT_EQ(lstr_t().hash(), 0);
  EXPECT_EQ(lstr_t("a").hash(), 97);
  // Each step multiplies by 31 and adds the next byte: 97 * 31 + 98 = 3105.
  EXPECT_EQ(lstr_t("ab").hash(), 3105);
}

TEST(Lstr, NumberParsing) {
  EXPECT_EQ(lstr_t("12").toul(10), 12ul);
  // A leading blank is accepted, but a trailing one is an error, as the table below shows.
  EXPECT_EQ(lstr_t(" 12").toul(10), 12ul);
  EXPECT_EQ(lstr_t("0x1f").toul(16), 31ul);
  // Base 0 takes the base from the prefix; the leading 0 means octal, so 1 * 8 + 7 = 15.
  EXPECT_EQ(lstr_t("017").toul(0), 15ul);
  EXPECT_EQ(lstr_t("-5").tol(10), -5);
  EXPECT_EQ(lstr_t("-9000000000").to64(10), -9000000000LL);
  EXPECT_EQ(lstr_t("18446744073709551615").tou64(10), 18446744073709551615ULL);
  // The value is 2^32 + 1, so 1 is left after narrowing.
  EXPECT_EQ(lstr_t("4294967297").toi(10), 1);  // low 32 bits
  // The slice need not be NUL-terminated: only its bytes are read.
  EXPECT_EQ(lstr_t(2, "123").toul(10), 12ul);

  // Positions in the messages count from 1. Text without a single digit to convert gets the
  // general error, while a bad byte after valid digits is named by its hex code.
  struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"", "scanned number empty"},
      {"12a", "invalid symbol \\x61 in scanned number \"12a\" at position #3"},
      {"12 ", "invalid symbol \\x20 in scanned number \"12 \" at position #3"},
      {"abc", "number conversion error"},
      {"-", "number conversion error"},
      {"99999999999999999999", "scanned number out of range"},
      {"1\xE9", "invalid symbol \\xE9 in scanned number \"1\xE9\" at position #2"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(number_error([&] { lstr_t(b.text).toul(10); }), b.message) << b.text;
  EXPECT_EQ(number_error([] { lstr_t("5").toul(99); }), "number conversion error");
}

TEST(Lstr, DoubleParsing) {
  EXPECT_DOUBLE_EQ(lstr_t("2.5").tod(), 2.5);
  EXPECT_DOUBLE_EQ(lstr_t(5, "1.5\0x").tod(), 1.5);  // stops at the NUL
  EXPECT_EQ(number_error([] { lstr_t("").tod(); }), "scanned number empty");
  // Only requires that an error with some text is raised; its wording is left open.
  const std::string partly = number_error([] { lstr_t("1.x").tod(); });
  EXPECT_NE(partly, "<no error>");
  EXPECT_NE(partly, "");
}

TEST(Mbuf, GrowthAndNul) {
  mbuf_t b;
  EXPECT_STREQ(b.c_str(), "");
  EXPECT_EQ(b.buf, nullptr);  // c_str of an empty buffer allocates nothing
  b.append('x');
  // The first byte already reserves 256, and 300 bytes at once need the next step, 512.
  EXPECT_EQ(b.capacity(), 256u);

  mbuf_t big;
  std::string bytes(300, 'q');
  big.append(bytes.size(), bytes.data());
  EXPECT_EQ(big.capacity(), 512u);
  EXPECT_EQ(std::string(big.c_str()), bytes);

  // Single-byte growth doubles the capacity.
  mbuf_t d;
  for (int i = 0; i < 257; ++i) d.append('a');
  EXPECT_EQ(d.capacity(), 512u);
  // The request is for total capacity and is rounded up to a multiple of 256: 5 * 256 = 1280, not
  // the next power of two.
  d.reserve(1100);
  EXPECT_EQ(d.capacity(), 1280u);
}

TEST(Mbuf, EditOperations) {
  mbuf_t b;
  b.append(5, "hello");
  b.fill(3, '!');
  EXPECT_STREQ(b.c_str(), "hello!!!");
  // grow() lengthens the content by two bytes and returns where they start; the caller has to fill
  // them.
  char* p = b.grow(2);
  p[0] = '?';
  p[1] = '?';
  EXPECT_STREQ(b.c_str(), "hello!!!??");
  b.drop_front(6);
  EXPECT_STREQ(b.c_str(), "!!??");
  // The returned pointer marks the former end: the size was 4, hence buf + 4, although only two
  // bytes remain.
  char* r = b.resize(2);
  EXPECT_EQ(r, b.buf + 4);
  EXPECT_STREQ(b.c_str(), "!!");

  mbuf_t o;
  o.append(3, "abc");
  b.swap(o);
  EXPECT_STREQ(b.c_str(), "abc");
  EXPECT_STREQ(o.c_str(), "!!");
  // Dropping more than the two bytes present empties the buffer and also releases its memory.
  o.drop_front(10);
  EXPECT_EQ(o.buf, nullptr);
  EXPECT_EQ(o.capacity(), 0u);
  // An impossible size has to throw and leave the buffer empty.
  EXPECT_THROW(o.grow(-1), std::bad_alloc);
  EXPECT_EQ(o.size(), 0u);
}

TEST(Lstr, StringAppenders) {
  // This sets the locale for the whole process, so it stays in force after the test.
  setlocale(LC_ALL, "C");  // "%f" follows the locale's decimal separator
  std::string s;
  // Both short types are appended as numbers, not as characters.
  s << "n=" << 42 << ' ' << -7L << ' ' << 3000000000u << ' ' << static_cast<short>(-2) << ' '
    << static_cast<unsigned short>(65535) << ' ' << 18446744073709551615ULL << ' ' << -5LL;
  EXPECT_EQ(s, "n=42 -7 3000000000 -2 65535 18446744073709551615 -5");
  std::string d;
  d << 1.5 << ' ' << 0.25f << ' ' << lstr_t(2, "xyz") << ' ' << std::string("str");
  EXPECT_EQ(d, "1.500000 0.250000 xy str");
  std::string p;
  // Pointers are written as 16 hex digits with leading zeros and no "0x".
  p << reinterpret_cast<const void*>(0xabcUL);
  EXPECT_EQ(p, "0000000000000abc");
}

TEST(Lstr, WholeFileOperations) {
  char path[] = "/tmp/lstr_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);

  std::string out = "x";
  // The content is added after what the string already holds, and the result is also returned.
  EXPECT_EQ(read_entire_file(out, path), "xabc");
  EXPECT_EQ(get_file_length(path), 3u);
  int rfd = open_file(path);
  // Close-on-exec keeps the descriptor from being passed on to programs started by exec.
  EXPECT_TRUE(fcntl(rfd, F_GETFD) & FD_CLOEXEC);
  close(rfd);
  // With the file gone, the same path gives the error case below.
  unlink(path);

  try {
    std::string ignored;
    read_entire_file(ignored, path);
    FAIL() << "no error";
  } catch (io_error_exception_shell_t& e) {
    // rfind() with position 0 matches only at the start, so this checks how the message begins and
    // leaves its end open.
    EXPECT_EQ(std::string(e.what()).rfind(std::string("cannot open file \"") + path +
                                              "\" for read because of No such file",
                                          0),
              0u)
        << e.what();
  }
}

}  // namespace lstr_test
