/*
 * Pins the product constants, the texts chosen for detections and scan actions, the classification
 * of scan errors, and two small helpers for splitting text and extending a buffer. The lookups get
 * plain numbers and their results are compared with literal texts, so a changed table entry or a
 * changed priority between flags shows up here. The tests are independent of each other and keep
 * no shared state.
 */
#include "kern/products.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host.h"

namespace products_test {

TEST(Products, Constants) {
  EXPECT_EQ(id_vxlbases, "10-vxlbases");
  EXPECT_EQ(id_vxlwince, "20-vxlwince");
  EXPECT_EQ(id_vxlandroid, "20-vxlandroid");
  EXPECT_EQ(id_vxlnews, "80-vxlnews");
  EXPECT_EQ(ctShellBuild.major, 7u);
  EXPECT_EQ(ctShellBuild.year, 2012u);
  EXPECT_STREQ(ctShellBuild.text, "");
  EXPECT_EQ(std::string(support_module_banner()),
            "Vexil Support Module  Build 7.00.0.201209120 (" + platform::system_name() + "/x64)");
  // An unknown id gives null from find_product_name, while product_display_name falls back to a
  // general text; for a known id the two agree.
  EXPECT_STREQ(product_display_name(-12345), "Anti-Virus Vexil");
  EXPECT_EQ(find_product_name(-12345), nullptr);
  ASSERT_NE(find_product_name(11), nullptr);
  EXPECT_STREQ(product_display_name(11), find_product_name(11));
}

TEST(Products, DetectionTexts) {
  EXPECT_STREQ(infection_type_name(0), "unknown infection type");
  EXPECT_STREQ(infection_type_name(8), "is riskware");
  // 12 is 8 + 4 and reads the same as 8, yet 15 has a text of its own; 0x10 is already out of
  // range.
  EXPECT_STREQ(infection_type_name(12), "is riskware");
  EXPECT_STREQ(infection_type_name(3), "infected by modification of");
  EXPECT_STREQ(infection_type_name(15), "is hacktool");
  EXPECT_STREQ(infection_type_name(0x10), "unknown infection type");
  EXPECT_STREQ(infection_text(3, 0), "behaviour blocker");
  EXPECT_STREQ(infection_text(3, 5), "virus activity");
  EXPECT_STREQ(infection_text(3, 0x1000), "infected archive");
  EXPECT_STREQ(infection_text(0, -1), "processing error");
  EXPECT_STREQ(infection_text(0, 4), "probably infected by");
  EXPECT_TRUE(is_infection(1, 0x1001));
  EXPECT_FALSE(is_infection(3, 1));
  EXPECT_FALSE(is_infection(1, 2));
  // With every bit set the value is -1, the processing error above, so it is no infection although
  // it contains the bits of 0x1001.
  EXPECT_FALSE(is_infection(1, 0xffffffffu));
  EXPECT_TRUE(is_infected_flags(4));
  EXPECT_FALSE(is_infected_flags(8));
}

TEST(Products, ScanErrors) {
  // The component id selects the mask: 0x8000 is an error for component 1 but not for 14, and
  // 0x200000 the other way round. The negative code is an error for both components tried.
  EXPECT_TRUE(is_scan_error(0x8000, 1));
  EXPECT_FALSE(is_scan_error(0x8000, 14));
  EXPECT_TRUE(is_scan_error(0x200000, 14));
  EXPECT_FALSE(is_scan_error(0x200000, 1));
  EXPECT_TRUE(is_scan_error(-5, 1));
  EXPECT_TRUE(is_scan_error(-5, 58));
  EXPECT_FALSE(is_scan_error(1, 1));
  EXPECT_FALSE(is_scan_error(1, 38));
  for (int id : {14, 37, 38, 57, 58}) EXPECT_TRUE(is_wide_mask_component(id)) << id;
  EXPECT_FALSE(is_wide_mask_component(54));
  EXPECT_TRUE(is_second_set_component(54));
  EXPECT_FALSE(is_second_set_component(37));
  EXPECT_FALSE(is_empty_set_component(14));
}

TEST(Products, ActionNames) {
  // Priority matters where bits overlap: -1 contains every flag but reads "processing error", and
  // 0x84000000 contains the "engine crashed" bit but reads "ignored". The mode tells "cured" from
  // "eradicated" for the same flag.
  struct {
    int flags, mode;
    const char* text;
  } cases[] = {
      {0x8, 2, "eradicated"},       {0x8, 1, "cured"},
      {0xC00, 0, "renamed"},        {int(0x80000000u), 0, "engine crashed"},
      {0, 0, "reported"},           {-1, 0, "processing error"},
      {0x6000, 0, "CRC error"},     {0x4100, 0, "header CRC error"},
      {0x100, 0, "password protected"}, {0x40000, 0, "archive unpack error"},
      {int(0x84000000u), 0, "ignored"}, {0x210, 0, "deleted"},
  };
  for (const auto& c : cases) EXPECT_STREQ(action_name(c.flags, c.mode), c.text) << c.flags;
}

std::vector<std::string> split(const std::string& text, char sep) {
  szn_tokens_t t;
  // The old entry must be gone from the result, which shows that szn_split replaces the list's
  // contents.
  t.push_back(lstr_t("stale"));
  szn_split(t, text, sep);
  std::vector<std::string> out;
  for (const auto& s : t) out.push_back(s.str());
  return out;
}

TEST(Products, Split) {
  // Each separator ends a token, so the two spaces give three tokens with an empty one between;
  // empty text gives one empty token, not none.
  EXPECT_EQ(split("a  b", ' '), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ' '), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a/", '/'), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(split("/x/y", '/'), (std::vector<std::string>{"", "x", "y"}));
}

TEST(Products, MbufMemreader) {
  mbuf_t buf;
  buf.append(2, "ab");
  mbuf_memreader_t r(buf);
  // extend makes room for three more bytes at the end of buf and returns where they start, so
  // filling them turns "ab" into "abcde".
  char* p = r.extend(3);
  p[0] = 'c';
  p[1] = 'd';
  p[2] = 'e';
  EXPECT_EQ(buf.str(), "abcde");
}

}  // namespace products_test
