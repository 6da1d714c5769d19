/*
 * Checks the percent quoting of byte strings and its inverse. Encoded text holds only characters
 * from 0x21 to 0x7E, with short escapes for common bytes and pairs and hex escapes for other bytes
 * outside that range. The example table, the byte combinations and the random strings all go
 * through expect_round_trip, which compares the three encoder forms and decodes the result;
 * malformed input is checked by its exact error message.
 */
#include "kern/quoting.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kern/exceptions.h"

namespace quoting_test {

std::string quote(const std::string& s) {
  std::string out;
  quote_string(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  return out;
}

std::string dequote(const std::string& q) {
  std::string out;
  dequote_string(lstr_t(q), out);
  return out;
}

// The three encoder forms must agree, and the decoder must invert them.
void expect_round_trip(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  // Existing text in q shows that quote_string appends; the 7 characters are cut off again before
  // comparing.
  std::string q = "prefix ";
  quote_string(p, s.size(), q);
  q.erase(0, 7);
  ASSERT_EQ(quoted_length(p, s.size()), q.size());
  // Three characters per byte is the worst case, as in "%FF"; the extra 2 make room for "%Z",
  // which the empty string becomes.
  std::vector<char> buf(s.size() * 3 + 2);
  ASSERT_EQ(quote_to_buffer(p, s.size(), buf.data()), q.size());
  ASSERT_EQ(std::string(buf.data(), q.size()), q);
  // Taken as unsigned char, so a byte of 0x80 or more would fail the upper limit instead of
  // turning negative.
  for (unsigned char c : q) {
    ASSERT_GE(c, 0x21) << q;
    ASSERT_LE(c, 0x7E) << q;
  }
  ASSERT_EQ(dequote(q), s) << q;
}


TEST(Quoting, EncodesTheWorkedExamples) {
  // Pairs are matched before single bytes: in "\r\r\n" the first \r stands alone as %R and the
  // rest becomes %L. A comma is escaped only together with a following space, so ", ," gives
  // "%M,".
  struct {
    std::string plain;
    const char* quoted;
  } cases[] = {
      {"Hello, world 100%\r\n", "Hello%Mworld%S100%P%L"},
      {std::string("\t\x7F\xE9"), "%T%7F%E9"},
      {"a,b , c\r", "a,b%S%Mc%R"},
      {"", "%Z"},
      {"\r", "%R"},
      {",", ","},
      {", ", "%M"},
      {"\r\r\n", "%R%L"},
      {", ,", "%M,"},
      {std::string(1, '\0'), "%00"},
      {"\xFF", "%FF"},
      {"\"", "\""},
      {"\n\x0b", "%N%0B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.plain), c.quoted);
    expect_round_trip(c.plain);
  }
  EXPECT_EQ(std::string("Hello, world 100%\r\n").size(), 19u);
  // The two pairs keep their length, while the single space and the percent sign each grow by one:
  // 19 + 2 = 21.
  EXPECT_EQ(quote("Hello, world 100%\r\n").size(), 21u);
}

TEST(Quoting, DecodesBothHexCasesAndPlainBytes) {
  EXPECT_EQ(dequote(""), "");
  EXPECT_EQ(dequote("%Z"), "");
  EXPECT_EQ(dequote("%41"), "A");
  EXPECT_EQ(dequote("%4a%4A"), "JJ");
  EXPECT_EQ(dequote("a b"), "a b");  // bytes the encoder would escape pass through
  EXPECT_EQ(dequote("%L%M%N%P%R%S%T"), "\r\n, \n%\r \t");
}

TEST(Quoting, RejectsMalformedEscapes) {
  // An escape needs two characters after the % unless it is a known letter, and %Z is valid only
  // as the whole text. The reported number is the offset just past the bad escape: 3 for "%4g", 4
  // for "a%Zb".
  struct {
    const char* quoted;
    const char* message;
  } cases[] = {
      {"%", "single % at end: \"%\""},
      {"ab%", "single % at end: \"ab%\""},
      {"%x", "single char after %: \"%x\""},
      {"%4", "single char after %: \"%4\""},
      {"a%Z", "single char after %: \"a%Z\""},
      {"%4g", "invalid quoted string \"%4g\" at 3"},
      {"a%Zb", "invalid quoted string \"a%Zb\" at 4"},
      {"%Z%Z", "invalid quoted string \"%Z%Z\" at 3"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    try {
      dequote_string(lstr_t(c.quoted), out);
      ADD_FAILURE() << "no error for " << c.quoted;
    } catch (quoted_format_exception_shell_t& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // What was decoded before the bad escape stays in out.
  std::string out;
  EXPECT_THROW(dequote_string(lstr_t("ab%4g"), out), quoted_format_exception_shell_t);
  EXPECT_EQ(out, "ab");
}

TEST(Quoting, EveryByteStringRoundTrips) {
  for (int c = 0; c < 256; ++c) expect_round_trip(std::string(1, static_cast<char>(c)));
  // All 1000 triples of these bytes put the halves of the pair escapes next to each other, split
  // and repeated.
  const char interesting[] = {'\r', '\n', ',', ' ', '%', '\t', 'Z', 'a', '\0', '\x7f'};
  for (char a : interesting)
    for (char b : interesting)
      for (char c : interesting) expect_round_trip(std::string{a, b, c});
  // The fixed seed makes a failure repeatable; lengths run from 0 to 39.
  std::mt19937 gen(12345);
  for (int i = 0; i < 200; ++i) {
    std::string s(gen() % 40, '\0');
    for (char& ch : s) ch = static_cast<char>(gen() & 0xFF);
    expect_round_trip(s);
  }
}

}  // namespace quoting_test
