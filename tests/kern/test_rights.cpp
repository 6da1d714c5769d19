/*
 * Checks how a set of numbered rights is read from text, logged, and written back as text or
 * packed bytes, and how the token helpers behind such text behave. The text is a count followed by
 * that many id and value pairs, split by single spaces. load_error turns a failed load into its
 * message, after which the tests look at the pairs the set has kept. A log capture has to be in
 * place before load runs, because load writes its messages while reading.
 */
#include "kern/rights.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/log_capture.h"
#include "kern/exceptions.h"

namespace rights_test {

// The sentinel lets one comparison cover success and failure. Exceptions of other types pass
// through and fail the test.
std::string load_error(rights_t& r, const std::string& text) {
  try {
    r.load(text);
  } catch (parse_exception_shell_t& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Rights, LoadAndLogLines) {
  vx_test::root_capture_t log(LL_DEBUG2);
  rights_t r;
  r.load("2 1 1 5 0");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], 1u);
  EXPECT_EQ(r[5], 0u);
  ASSERT_EQ(log.messages().size(), 3u);
  EXPECT_EQ(log.messages()[0].second, "Serialized rights number is 2");
  // Names are padded to 28 columns plus one space: change_skitter_nt_par has 21 letters, so 8
  // spaces follow.
  EXPECT_EQ(log.messages()[1].second, "  right run_scanner                  -> ON");
  EXPECT_EQ(log.messages()[2].second, "  right change_skitter_nt_par        -> OFF");
  EXPECT_EQ(log.messages()[1].first, LL_DEBUG2);
}

TEST(Rights, MalformedTexts) {
  struct {
    const char* text;
    const char* error;
    // Pairs stored before the error stay: "3 1 1 2 2" promises three pairs, holds two, and both
    // are kept.
    size_t kept;
  } cases[] = {
      {"0", "<no error>", 0},
      {"", "EOS before string detected", 0},
      {"2 1 1 5 0 ", "<no error>", 2},
      {"2 1 1 5 0  ", "not at EOS after all", 2},
      {"2 1 1 5", "EOS before string detected", 1},
      {"1  5 1", "empty quotted string", 0},
      {"1 5 x", "cannot convert \"x\" to number", 0},
      {"3 1 1 2 2", "EOS before string detected", 2},
      {"1 -1 1", "cannot convert \"-1\" to number", 0},
      {"1\t1 1", "cannot convert \"1\t1\" to number", 0},
      // A bad %-escape is malformed text of the same family.
      {"1 5 1%", "single % at end: \"1%\"", 0},
      {"2 1 1 5 %4", "single char after %: \"%4\"", 1},
      {"1 %Qx 1", "invalid quoted string \"%Qx\" at 3", 0},
      {"0\xe9\xce\xff% %", "single % at end: \"0\xe9\xce\xff%\"", 0},
  };
  for (const auto& c : cases) {
    rights_t r;
    EXPECT_EQ(load_error(r, c.text), c.error) << '"' << c.text << '"';
    EXPECT_EQ(r.size(), c.kept) << '"' << c.text << '"';
  }
  // The conversion error travels as the nested reason.
  rights_t r;
  try {
    r.load("1 5 x");
  } catch (parse_exception_shell_t& e) {
    EXPECT_NE(e.full_text().find(" because of "), std::string::npos) << e.full_text();
  }
  // So does the decoding error.
  try {
    r.load("1 5 1%");
  } catch (parse_exception_shell_t& e) {
    EXPECT_NE(e.full_text().find(" because of "), std::string::npos) << e.full_text();
  }
}

TEST(Rights, DuplicateKeepsLastAndWarns) {
  vx_test::root_capture_t log(LL_WARNING);
  rights_t r;
  // Both pairs name right 7, so the later value 0 replaces 1 and the size stays 1.
  r.load("2 7 1 7 0");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[7], 0u);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].second, "Something is wrong with DB because of duplicate right {7 -> 0}");
}

TEST(Rights, Names) {
  // Ids without a name print as a hash sign and the number.
  EXPECT_EQ(rights_t::find_name(0), "#0");
  EXPECT_EQ(rights_t::find_name(85), "#85");
  EXPECT_EQ(rights_t::find_name(84), "change_agent_repository_par");
  EXPECT_EQ(rights_t::find_name(1), "run_scanner");
  EXPECT_EQ(rights::values::statics::names.size(), 84u);
  size_t longest = 0;
  for (const auto& kv : rights::values::statics::names) longest = std::max(longest, std::string(kv.second).size());
  // The log column for names relies on this width.
  EXPECT_EQ(longest, 28u);
}

TEST(Rights, TextRoundTrip) {
  rights_t r;
  r.insert(1, 1);
  r.insert(5, 0);
  // The largest 64-bit id shows that ids stay unsigned in text.
  r.insert(18446744073709551615ull, 42);
  std::string text;
  r.store(text);
  EXPECT_EQ(text, "3 1 1 5 0 18446744073709551615 42");
  rights_t back;
  back.load(text);
  EXPECT_EQ(back, r);
  std::string empty;
  rights_t().store(empty);
  EXPECT_EQ(empty, "0");
}

// The binary form is exactly Python's struct.pack('<I' + 'QQ' * n, ...).
TEST(Rights, BinaryMatchesPythonStruct) {
  rights_t r;
  // Pairs come out by ascending id, whatever the order of insertion.
  r.insert(5, 0);
  r.insert(1, 1);
  r.insert(0x0102030405060708ull, 0xfffffffffffffffeull);
  std::string bin;
  r.binary(bin);
  ASSERT_EQ(bin.size(), 4u + 16u * 3);

  std::string out, err;
  ASSERT_EQ(0, vx_test::run_program({"/usr/bin/python3", "-c",
                                     "import struct,sys; "
                                     "sys.stdout.write(struct.pack('<IQQQQQQ', 3, 1, 1, 5, 0, 0x0102030405060708, "
                                     "0xfffffffffffffffe).hex())"},
                                    out, err))
      << err;
  EXPECT_EQ(vx_test::to_hex(reinterpret_cast<const unsigned char*>(bin.data()), bin.size()), out);
  std::string two;
  rights_t s;
  s.insert(1, 1);
  s.insert(5, 0);
  s.binary(two);
  // The explicit length is needed because the bytes contain zeros: 4 for the count plus 2 pairs of
  // 16 make 36.
  EXPECT_EQ(two, std::string("\x02\0\0\0\x01\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 36));
}

TEST(Scu, Tokens) {
  std::string out;
  scu::put_string(out, "a b");
  out += ' ';
  scu::put_number(out, 18446744073709551615ul);
  out += ' ';
  scu::put_string(out, "");
  // Each read moves pos past its token and the space after it, so reads must follow the order of
  // writing.
  size_t pos = 0;
  std::string s;
  scu::get_string(out, pos, s);
  EXPECT_EQ(s, "a b");
  EXPECT_EQ(scu::get_number(out, pos), 18446744073709551615ull);
  scu::get_string(out, pos, s);
  EXPECT_EQ(s, "");
  EXPECT_EQ(pos, out.size());
}

}  // namespace rights_test
