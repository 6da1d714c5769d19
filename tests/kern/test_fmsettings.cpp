/*
 * These tests feed skitter_nt_settings_t with records of space-separated tokens, and check that
 * loading and storing are inverse and that broken records are reported. A load does not throw for
 * the bad input used here; it leaves its message in the text member, and an empty text means
 * success. The record starts with the version, which decides how many tokens are required, and
 * carries counted lists of texts and e-mails. Values read before an error stay set, so a caller
 * has to look at text before it uses the rest.
 */
#include "kern/fmsettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fmsettings_test {

const std::string v1 =
    "1 4294967295 0 4294967295 4294967295 4294967295 4294967295 4294967295 4294967295 "
    "4294967295 4294967295 10 0 0";

// The optional out receives the object as the failed load left it, so that a test can see which
// fields were set.
std::string load_error(const std::string& text, skitter_nt_settings_t* out = nullptr) {
  skitter_nt_settings_t s;
  s.load(text);
  if (out) *out = s;
  return s.text;
}

TEST(FmSettings, Version1RoundTrip) {
  skitter_nt_settings_t s;
  s.load(v1);
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.version, 1u);
  // The 10 is the twelfth token. The two zeros after it are the counts of texts and e-mails.
  EXPECT_EQ(s.value14, 10u);
  std::string out;
  s.store(out);
  EXPECT_EQ(out, v1);
}

TEST(FmSettings, FullRecordRoundTrip) {
  skitter_nt_settings_t s;
  s.version = 4;
  s.value1 = 1;
  s.value2 = 2;
  s.value6 = 6;
  s.value7 = 7;
  s.value9 = 9;
  s.value15 = 15;
  // Spaces separate tokens and % starts an escape, so a space, an empty text and a lone % are the
  // values that a record without escaping would lose.
  s.texts = {"C:\\Program Files\\x y", "", "%"};
  skitter_nt_settings_t::email_t e;
  e.text1 = "admin@example.org";
  e.text2 = "a b";
  e.number = 25;
  e.text6 = "last";
  s.emails.push_back(e);
  s.emails.push_back(skitter_nt_settings_t::email_t());
  std::string out;
  s.store(out);
  skitter_nt_settings_t back;
  back.load(out);
  ASSERT_EQ(back.text, "");
  std::string again;
  back.store(again);
  // Comparing the second stored record with the first covers every stored field at once, including
  // those not checked by name below.
  EXPECT_EQ(again, out);
  EXPECT_EQ(back.texts, s.texts);
  ASSERT_EQ(back.emails.size(), 2u);
  EXPECT_EQ(back.emails[0].text2, "a b");
  EXPECT_EQ(back.emails[0].number, 25u);
  EXPECT_EQ(back.emails[1].number, 0xffffffffu);
  EXPECT_EQ(back.value9, 9u);
  EXPECT_EQ(back.value15, 15u);
}

TEST(FmSettings, TokenCounts) {
  skitter_nt_settings_t s;
  std::string out;
  for (unsigned v = 1; v <= 4; ++v) {
    s.clear();
    s.version = v;
    out.clear();
    s.store(out);
    size_t tokens = 1;
    // A record has one space between tokens, so the count is the number of spaces plus one.
    // Version 2 and 3 add one token each to the 14, and version 4 adds two more.
    for (char c : out) tokens += c == ' ';
    EXPECT_EQ(tokens, std::vector<size_t>({14, 15, 16, 18})[v - 1]) << v;
  }
}

TEST(FmSettings, Errors) {
  EXPECT_EQ(load_error("1 2 3 4 5 6 7 8 9 10 11 12 13"), "skitter/nt registry item number less than 14");
  EXPECT_EQ(load_error("5 0 0 0 0 0 0 0 0 0 0 0 0 0"), "invalid SkITter/NT settings version #5, expected 1..4");
  EXPECT_EQ(load_error("4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"), "SkITter/NT V4 registry items number less than 18");
  EXPECT_EQ(load_error("2 0 0 0 0 0 0 0 0 0 0 0 0 0"), "SkITter/NT V2 registry items number less than 15");

  // A bad common item: items before it set, items after it at defaults.
  skitter_nt_settings_t s;
  std::string text = load_error("1 7 8 x 0 0 0 0 0 0 0 10 0 0", &s);
  EXPECT_NE(text, "");
  EXPECT_NE(text.find("x"), std::string::npos) << text;
  // The x is the fourth token, the place of value3. The 7 and 8 before it are kept, and value3 and
  // value4 show the default 0xffffffff instead of the 0 that follows in the record.
  EXPECT_EQ(s.value1, 7u);
  EXPECT_EQ(s.value2, 8u);
  EXPECT_EQ(s.value3, 0xffffffffu);
  EXPECT_EQ(s.value4, 0xffffffffu);

  // One e-mail announced, six tokens left.
  EXPECT_EQ(load_error("1 0 0 0 0 0 0 0 0 0 0 0 0 1 a b c d 1 e", &s), "emails item number less than 7");
  EXPECT_TRUE(s.emails.empty());

  // A non-numeric e-mail number: not added, nothing after it read.
  text = load_error("1 0 0 0 0 0 0 0 0 0 0 0 0 2 a b c d zz e f a b c d 1 e f", &s);
  EXPECT_NE(text, "");
  EXPECT_NE(text.find("zz"), std::string::npos) << text;
  EXPECT_TRUE(s.emails.empty());

  // Counts larger than what is left never read past the last token.
  EXPECT_EQ(load_error("1 0 0 0 0 0 0 0 0 0 0 0 3 a b"), "skitter/nt registry item number less than 16");
  // There are 14 tokens here and the announced text needs one more. The next case announces four
  // billion texts and still asks for 15, so the need is checked text by text and not computed from
  // the count.
  EXPECT_EQ(load_error("1 0 0 0 0 0 0 0 0 0 0 0 1 a"), "skitter/nt registry item number less than 15");
  EXPECT_EQ(load_error("1 0 0 0 0 0 0 0 0 0 0 0 4000000000 a"),
            "skitter/nt registry item number less than 15");

  // A bad %-escape in a text.
  EXPECT_NE(load_error("1 0 0 0 0 0 0 0 0 0 0 0 1 %Q 0"), "");
}

}  // namespace fmsettings_test
