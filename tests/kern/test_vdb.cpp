/*
 * Checks the reading, ordering and printing of virus base headers against files that a Python
 * script writes. The suite setup runs the script once into a temporary directory and keeps the
 * name and MD5 pairs it prints. parse() then reads one of those files by name into a fresh info,
 * so the tests on files need that setup to have succeeded. The text form and type name tests fill
 * their infos by hand.
 */
#include "kern/vdb.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace vdb_test {

// Base files made by an independent writer (Python struct/hashlib).
class VdbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp.reset(new vx_test::temp_dir_t("vx_vdb_"));
    dir = tmp->path();
    std::string out, err;
    // A failing script ends this function here, with its error output in the report and md5s left
    // empty.
    ASSERT_EQ(vx_test::run_program({"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/kern/make_vdb.py", dir}, out, err), 0)
        << err;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string name, md5;
      in >> name >> md5;
      md5s[name] = md5;
    }
  }
  static void TearDownTestSuite() { tmp.reset(); }

  static virus_base_info_t parse(const std::string& name, bool expect_ok = true) {
    // Handed back even after a refusal, so a test can look at the fields filled before the reader
    // gave up.
    virus_base_info_t info;
    EXPECT_EQ(virus_base_info((dir + "/" + name).c_str(), info), expect_ok) << name;
    return info;
  }

  static std::unique_ptr<vx_test::temp_dir_t> tmp;
  static std::string dir;
  static std::map<std::string, std::string> md5s;
};
std::unique_ptr<vx_test::temp_dir_t> VdbTest::tmp;
std::string VdbTest::dir;
std::map<std::string, std::string> VdbTest::md5s;

TEST_F(VdbTest, OldHeader) {
  virus_base_info_t i = parse("old.vdb");
  EXPECT_EQ(i.name, "old.vdb");
  EXPECT_EQ(i.md5, md5s["old.vdb"]);
  EXPECT_EQ(i.version, 432);
  EXPECT_EQ(i.timestamp, 201209121345ull);
  EXPECT_EQ(i.records, 1234u);
  EXPECT_EQ(i.subtype, 7);
  EXPECT_EQ(i.type, 0xffff);
  EXPECT_EQ(i.extra, 0xffff);
  EXPECT_TRUE(i.type_flag);
  EXPECT_EQ(i.date, 0x1D2Cu);
  EXPECT_EQ(i.seconds, 0);

  virus_base_info_t b = parse("bit15.vdb");
  EXPECT_EQ(b.date, 0x1D2Cu);
  EXPECT_EQ(b.timestamp, 201209121345ull);

  // Old headers leave the seconds as they were.
  virus_base_info_t keep;
  // A start value other than 0 tells an untouched field from one written as 0, which the check on
  // a fresh info above cannot do.
  keep.seconds = 33;
  ASSERT_TRUE(virus_base_info((dir + "/old.vdb").c_str(), keep));
  EXPECT_EQ(keep.seconds, 33);
}

TEST_F(VdbTest, NewHeader) {
  virus_base_info_t i = parse("new.vdb");
  EXPECT_EQ(i.md5, md5s["new.vdb"]);
  EXPECT_EQ(i.version, 433);
  EXPECT_EQ(i.timestamp, 201209121200ull);
  EXPECT_EQ(i.seconds, 45);
  EXPECT_EQ(i.type, 2);
  EXPECT_TRUE(i.type_flag);
  EXPECT_EQ(i.extra, 0x1234);
  EXPECT_EQ(i.records, 99u);
  EXPECT_EQ(i.subtype, 3);
  EXPECT_TRUE(i.is_type_base());
  EXPECT_FALSE(parse("t10.vdb").type_flag);
}

TEST_F(VdbTest, NotABase) {
  vx_test::root_capture_t log(LL_DEBUG);
  for (const char* name : {"short99.vdb", "noqorv.vdb", "nomagic.vdb"}) {
    virus_base_info_t i = parse(name, false);
    EXPECT_EQ(i.md5, md5s[name]) << name;  // computed before the checks
    EXPECT_EQ(i.name, "") << name;
  }
  EXPECT_EQ(parse("exact100.vdb").timestamp, 201209121200ull);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages()[0].second, "File \"" + dir + "/short99.vdb\" is not a VDB");

  // Drops the refusals logged above, so that the count of three covers the missing file alone.
  log.clear();
  virus_base_info_t i;
  EXPECT_FALSE(virus_base_info((dir + "/missing.vdb").c_str(), i));
  ASSERT_EQ(log.messages().size(), 3u);
  EXPECT_EQ(log.messages()[0].second, "Cannot read virus base because of ");
  EXPECT_EQ(log.messages()[1].second, "  cannot open file \"" + dir + "/missing.vdb\" because of ");
  EXPECT_EQ(log.messages()[2].second, "  No such file or directory (errno=2)");
  EXPECT_EQ(i.md5, "");
}

TEST_F(VdbTest, OrderOfASet) {
  // The comparison is a plain function pointer, so it has to be passed in: a default-made set
  // would hold a null pointer and call it.
  std::set<virus_base_info_t, bool (*)(const virus_base_info_t&, const virus_base_info_t&)> set(
      virus_base_info_less);
  // insert() refuses an item when neither it nor a stored one is less than the other. t10.vdb goes
  // in first, so vxltoday.vdb and other.vdb, equal to it in this order, are turned away; with
  // other.vdb first, t10.vdb would be refused instead.
  std::vector<std::string> refused;
  for (const char* name : {"t10.vdb", "vxltoday.vdb", "other.vdb", "VXLEBASE.VDB", "t30.vdb", "type2.vdb"})
    if (!set.insert(parse(name)).second) refused.push_back(name);
  std::vector<std::string> order;
  for (const auto& b : set) order.push_back(b.name);
  EXPECT_EQ(order, (std::vector<std::string>{"t30.vdb", "type2.vdb", "VXLEBASE.VDB", "t10.vdb"}));
  // Same time and type, neither of them the main base: duplicates.
  EXPECT_EQ(refused, (std::vector<std::string>{"vxltoday.vdb", "other.vdb"}));

  virus_base_info_t a = parse("VXLEBASE.VDB"), b = parse("vxltoday.vdb"), c = parse("other.vdb");
  EXPECT_TRUE(virus_base_info_less(a, b));
  EXPECT_FALSE(virus_base_info_less(b, a));
  EXPECT_FALSE(virus_base_info_less(b, c));
  EXPECT_FALSE(virus_base_info_less(c, b));
}

TEST_F(VdbTest, TextForm) {
  virus_base_info_t i;
  i.name = "VxlEBase.vdb";
  i.version = 700;
  i.timestamp = 201209121345ull;
  i.records = 1234;
  i.md5 = "0123456789abcdef0123456789abcdef";
  // The leading ">" must survive, as the function appends to out; the second call therefore needs
  // out cleared first.
  std::string out = ">";
  virus_base_info_to_string(i, out, false);
  EXPECT_EQ(out, ">vxlebase.vdb 700 201209121345 1234");
  out.clear();
  virus_base_info_to_string(i, out, true);
  EXPECT_EQ(out, "vxlebase.vdb 700 201209121345 1234 0123456789abcdef0123456789abcdef");

  // Lower-casing is ASCII-only whatever the locale: the Latin-1 byte 0xC9
  // (É) stays as it is, and a blank is quoted.
  const char* old = setlocale(LC_CTYPE, nullptr);
  // Copied, because a later setlocale() may overwrite the text its returned pointer leads to.
  std::string saved = old ? old : "C";
  setlocale(LC_CTYPE, "C.UTF-8");
  i.name = "A\xc9 B.vdb";
  out.clear();
  virus_base_info_to_string(i, out, false);
  setlocale(LC_CTYPE, saved.c_str());
  // A and B turn to lower case, the blank becomes %S and the byte 0xC9 becomes %C9, whose hex
  // digits keep their upper case.
  EXPECT_EQ(out, "a%C9%Sb.vdb 700 201209121345 1234");
}

TEST(VdbTypes, Names) {
  EXPECT_STREQ(virus_base_type_name(0), "base");
  EXPECT_STREQ(virus_base_type_name(2), "base");
  EXPECT_STREQ(virus_base_type_name(3), "malware");
  EXPECT_STREQ(virus_base_type_name(6), "riskware");
  EXPECT_STREQ(virus_base_type_name(1), "invalid");
  // This is the type that old.vdb yields, so such a base is named unknown, not invalid.
  EXPECT_STREQ(virus_base_type_name(0xffff), "unknown");
  virus_base_info_t i;
  i.type = 5;
  EXPECT_TRUE(i.is_type_nasty());
  i.type = 4;
  EXPECT_TRUE(i.is_type_risky());
}

}  // namespace vdb_test
