/*
 * Runs check_bases and scan_bases over directories of generated base files and compares their
 * texts, counts and log messages. A table row is merged into a set of specs, the fixture writes
 * the files, and the expected texts are built from the same specs together with the stamps and
 * digests the fixture returns. The clock is fixed, so ages in minutes can sit exactly on a limit.
 * The engine files are made once for the suite, while each row gets a directory of its own. The
 * last two tests call scan_bases directly, for bad dates, foreign files and overlapping masks.
 */
#include "agent/services/bases_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/agent/services/bases_fixtures.h"
#include "tests/support/log_capture.h"

namespace bases_check_test {

// 2026-01-09 12:00:00 UTC, the current time of every check here.
const long now_unix = 1767960000;
// Passed to check_bases as its clock. With the real time, a base of 1440 minutes would already be
// past its limit when the check ran.
timestamp_t fixed_now() { return timestamp_t(0, time_t(now_unix)); }

// One base of a fixture: its spec for make_bases.py and what the expected
// texts need of it.
struct spec_t {
  std::string name;
  int version;
  long minutes;  // age; old-format bases sort as the oldest
  // Empty for a base given by its age. Otherwise it takes the place of both minutes and type in
  // the spec text.
  std::string when;
  int type;
  unsigned records;
  // Two forms: base("vxltoday.vdb", 700, 120, 0, 10) gives "vxltoday.vdb,700,120,0,10", and
  // old_base("old.vdb", 400, "2005:6:1:10:20", 5) gives "old.vdb,400,old:2005:6:1:10:20,5".
  std::string text() const {
    if (when.empty())
      return name + "," + std::to_string(version) + "," + std::to_string(minutes) + "," +
             std::to_string(type) + "," + std::to_string(records);
    return name + "," + std::to_string(version) + "," + when + "," + std::to_string(records);
  }
};

spec_t base(const std::string& name, int version, long minutes, int type, unsigned records) {
  return spec_t{name, version, minutes, "", type, records};
}
spec_t old_base(const std::string& name, int version, const std::string& date, unsigned records) {
  // 1L << 40 minutes exceeds the other ages used here, so the base ends up last in the
  // newest-first list. Neither this age nor the type reaches the spec text, as the date is set.
  return spec_t{name, version, 1L << 40, "old:" + date, 0xffff, records};
}

// Every kind complete and fresh, all of version 7.00.
const std::vector<spec_t> complete = {
    base("vxlebase.vdb", 700, 4320, 0, 1000), base("vxltoday.vdb", 700, 120, 0, 10),
    base("vxlnasty.vdb", 700, 11000, 3, 500), base("vxntoday.vdb", 700, 2880, 3, 50),
    base("vxlrisky.vdb", 700, 11010, 4, 300), base("vxrtoday.vdb", 700, 2890, 4, 30)};
// 1000 + 10 + 500 + 50 + 300 + 30. Written out as a number, so it does not depend on the sum
// computed in the test.
const unsigned complete_records = 1890;

enum engine_t { engine_700, engine_without_version, no_engine };

struct case_t {
  const char* title;
  engine_t engine;
  bool with_complete;
  // A spec with the name of a complete base takes its place; a new name is added to the set.
  std::vector<spec_t> specs;           // added to (or replacing) the complete set
  std::vector<std::string> dropped;    // names taken out of the complete set
  // These files exist on disk but count neither in the expected list nor in the expected number of
  // records.
  std::vector<std::string> not_listed;  // made but absent from VIRUSBASES
  // Expected entries: (code, name of the base whose text form it carries, or
  // a literal text after "=").
  std::vector<std::pair<long, std::string>> status;
};

class BasesCheck : public ::testing::Test {
 protected:
  // Done once, as the tests only read the engine files.
  static void SetUpTestSuite() {
    engines_.reset(new vx_test::temp_dir_t("vx_engines_"));
    engine700_ = bases_fixture::make_engine(engines_->path(), "v700.dll", bases_fixture::version_rc(7, 0));
    strings_ = bases_fixture::make_engine(engines_->path(), "strings.dll", bases_fixture::strings_only_rc());
  }
  static void TearDownTestSuite() { engines_.reset(); }

  // none.dll is never made; its path stands for an engine that does not exist.
  static std::string engine_path(engine_t e) {
    return e == engine_700 ? engine700_ : e == engine_without_version ? strings_ : engines_->path() + "/none.dll";
  }

  static std::unique_ptr<vx_test::temp_dir_t> engines_;
  static std::string engine700_, strings_;
};
std::unique_ptr<vx_test::temp_dir_t> BasesCheck::engines_;
std::string BasesCheck::engine700_, BasesCheck::strings_;

// Touches ASCII letters only, whatever the locale. The list gives names in lower case, so
// VXLB0101.VDB is expected as vxlb0101.vdb.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  return s;
}

// Limits are tried on both sides: a daily base of 1440 minutes passes and one of 1441 is reported;
// for the malware daily base the pair is 10080 and 10081. A base can be reported and still be
// listed: four further bases are older than the main base, two of them appear in the status, and
// all four in the list. Of two duplicates, bbb.vdb is named in the status and left out of the
// list, so the records are 1890 + 7 = 1897.
TEST_F(BasesCheck, FixtureTable) {
  const std::vector<case_t> cases = {
      {"engine and no base", engine_700, false, {}, {}, {},
       {{1895891203, "="}, {1895891457, "="}, {16846593, "="}, {16846594, "="}}},
      {"all good", engine_700, true, {}, {}, {}, {{16843009, "="}}},
      {"further base newer than the engine", engine_700, true,
       {base("vxlb0002.vdb", 800, 1440, 0, 7)}, {}, {}, {{285278978, "vxlb0002.vdb"}}},
      {"further base older than the engine", engine_700, true,
       {base("vxlb0002.vdb", 600, 1440, 0, 7)}, {}, {}, {{1359020803, "vxlb0002.vdb"}}},
      {"further base of the engine's version", engine_700, true,
       {base("vxlb0002.vdb", 700, 1440, 0, 7)}, {}, {}, {{16843009, "="}}},
      {"main and daily against the engine, oldest further first", engine_700, true,
       {base("vxlnasty.vdb", 800, 11000, 3, 500), base("vxntoday.vdb", 600, 2880, 3, 50),
        base("vxln0001.vdb", 800, 3000, 3, 5), base("vxln0002.vdb", 600, 2900, 3, 5)},
       {}, {},
       {{285278978, "vxlnasty.vdb"}, {1359020803, "vxntoday.vdb"}, {285278978, "vxln0001.vdb"},
        {1359020803, "vxln0002.vdb"}}},
      {"duplicate: the path that sorts first is kept", engine_700, true,
       {base("bbb.vdb", 700, 1440, 0, 9), base("aaa.vdb", 700, 1440, 0, 7)}, {}, {"bbb.vdb"},
       {{285278982, "bbb.vdb"}}},
      {"old-format base", engine_700, true, {old_base("old.vdb", 400, "2005:6:1:10:20", 5)}, {}, {},
       {{1359022850, "old.vdb"}}},
      {"daily base exactly one day old", engine_700, true, {base("vxltoday.vdb", 700, 1440, 0, 10)},
       {}, {}, {{16843009, "="}}},
      {"daily base older than one day", engine_700, true, {base("vxltoday.vdb", 700, 1441, 0, 10)},
       {}, {}, {{822151169, "="}}},
      {"malware daily exactly seven days old", engine_700, true,
       {base("vxntoday.vdb", 700, 10080, 3, 50)}, {}, {}, {{16843009, "="}}},
      {"malware daily older than seven days", engine_700, true,
       {base("vxntoday.vdb", 700, 10081, 3, 50)}, {}, {}, {{822155265, "="}}},
      {"riskware daily older than seven days", engine_700, true,
       {base("vxrtoday.vdb", 700, 10081, 4, 30)}, {}, {}, {{822159361, "="}}},
      {"further bases older than the main base", engine_700, true,
       {base("vxlb0102.vdb", 700, 5000, 0, 3), base("vxlb0100.vdb", 700, 5001, 0, 3),
        base("VXLB0101.VDB", 700, 5002, 0, 3), base("vxlb01.vdb", 700, 5003, 0, 3)},
       {}, {}, {{1359022593, "vxlb0102.vdb"}, {1359022593, "vxlb01.vdb"}}},
      {"further base newer than the daily base", engine_700, true,
       {base("vxlb0002.vdb", 700, 60, 0, 7)}, {}, {}, {{822151425, "vxlb0002.vdb"}}},
      {"further base without records", engine_700, true, {base("vxlb0003.vdb", 700, 1440, 0, 0)}, {},
       {}, {{1895894274, "vxlb0003.vdb"}}},
      {"newest further base older than seven days", engine_700, true,
       {base("vxlb0100.vdb", 700, 10081, 0, 3)}, {}, {}, {{822152193, "vxlb0100.vdb"}}},
      {"missing daily base", engine_700, true, {}, {"vxltoday.vdb"}, {}, {{285279489, "="}}},
      {"missing malware main base", engine_700, true, {}, {"vxlnasty.vdb"}, {}, {{16846593, "="}}},
      {"daily base older than the main base", engine_700, true,
       {base("vxltoday.vdb", 700, 4400, 0, 10)}, {}, {}, {{1895892737, "="}, {822151169, "="}}},
      {"main base without records", engine_700, true, {base("vxlebase.vdb", 700, 4320, 0, 0)}, {},
       {}, {{1895891969, "="}}},
      {"daily base without records is not judged", engine_700, true,
       {base("vxltoday.vdb", 500, 9000, 0, 0)}, {}, {}, {{16843009, "="}}},
      {"a base dated month 13 is dropped", engine_700, true,
       {old_base("old13.vdb", 400, "2005:13:1:10:20", 5)}, {}, {"old13.vdb"}, {{16843009, "="}}},
      {"engine without version resource", engine_without_version, true, {}, {}, {},
       {{1895891458, "="}}},
      {"no engine", no_engine, true, {}, {}, {}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    vx_test::temp_dir_t dir("vx_bases_");
    // Keyed by name, which is what lets a row's spec replace the complete one. The order of the
    // steps matters: first the complete set, then the removals, then the row's own specs.
    std::map<std::string, spec_t> specs;
    if (c.with_complete)
      for (const auto& s : complete) specs[s.name] = s;
    for (const auto& name : c.dropped) specs.erase(name);
    for (const auto& s : c.specs) specs[s.name] = s;
    std::vector<std::string> spec_texts;
    for (const auto& s : specs) spec_texts.push_back(s.second.text());
    const auto made = bases_fixture::make_bases(dir.path(), now_unix, spec_texts);
    // Stops here if a file was not made, since the lookups by name below would throw.
    ASSERT_EQ(specs.size(), made.size());

    // Name, version, stamp and number of records, as both the status and the list show a base. The
    // stamp comes from the fixture; the lookup uses the name as written and only the output is in
    // lower case.
    auto text_form = [&](const std::string& name) {
      const spec_t& s = specs.at(name);
      return lower(name) + " " + std::to_string(s.version) + " " + made.at(name).stamp + " " +
             std::to_string(s.records);
    };
    // Inside the status a base must stay one field, so its spaces become %S: "vxlb0002.vdb 800",
    // stamp and "7" are joined by %S.
    auto quoted = [](std::string t) {
      std::string out;
      for (char ch : t) out += ch == ' ' ? std::string("%S") : std::string(1, ch);
      return out;
    };

    vx_test::root_capture_t log;
    // The file VXLB0101.VDB has an upper-case extension and is covered by the second mask.
    const bases_report_t r = check_bases({dir.path() + "/*.vdb", dir.path() + "/*.VDB"}, engine_path(c.engine), &fixed_now);

    // The complete set of bases lies in the directory, yet without an engine every text is empty
    // and every number 0.
    if (c.engine == no_engine) {
      EXPECT_FALSE(r.engine_found);
      EXPECT_EQ("", r.base_status);
      EXPECT_EQ("", r.virus_bases);
      EXPECT_EQ(0u, r.engine_version);
      EXPECT_EQ(0u, r.records);
      continue;
    }
    EXPECT_TRUE(r.engine_found);

    std::string status;
    for (const auto& e : c.status) {
      if (!status.empty()) status += ' ';
      status += std::to_string(e.first) + " ";
      // "=" alone gives %Z, so {16843009, "="} is expected as "16843009 %Z". The test for an empty
      // string comes first, because the first character is read after it.
      if (e.second.empty() || e.second[0] == '=')
        status += e.second.size() > 1 ? quoted(e.second.substr(1)) : std::string("%Z");
      else
        status += quoted(text_form(e.second));
    }
    EXPECT_EQ(status, r.base_status);

    // Only the status tells of this engine: the bases are there but are neither listed nor
    // counted.
    if (c.engine == engine_without_version) {
      EXPECT_EQ("", r.virus_bases);
      EXPECT_EQ(0u, r.engine_version);
      EXPECT_EQ(0u, r.records);
      continue;
    }
    // Newest first, each with the digest hashlib gave.
    std::vector<std::pair<long, std::string>> listed;
    unsigned records = 0;
    for (const auto& s : specs)
      if (std::find(c.not_listed.begin(), c.not_listed.end(), s.first) == c.not_listed.end()) {
        // The age comes first in the pair, so a plain ascending sort puts the newest base in
        // front; the name decides between equal ages.
        listed.emplace_back(s.second.minutes, s.first);
        records += s.second.records;
      }
    std::sort(listed.begin(), listed.end());
    std::string bases;
    for (const auto& l : listed) {
      if (!bases.empty()) bases += ' ';
      bases += text_form(l.second) + " " + made.at(l.second).md5;
    }
    EXPECT_EQ(bases, r.virus_bases);
    EXPECT_EQ(700u, r.engine_version);
    EXPECT_EQ(records, r.records);
    // Only rows with the untouched complete set can be held against the fixed number.
    if (c.with_complete && c.specs.empty() && c.dropped.empty()) {
      EXPECT_EQ(complete_records, r.records);
    }
  }
}

// The date's parts are padded and joined in the message: 2005:13:1:10:20 reads 200513011020. The
// 29th of February is valid in 2004 and 23:59 is the last minute of a day, so leap.vdb is the one
// base to remain; the 30th and hour 24 are refused.
TEST_F(BasesCheck, DateThatIsNoDateIsLoggedWithItsPath) {
  vx_test::temp_dir_t dir("vx_bases_");
  bases_fixture::make_bases(dir.path(), now_unix,
                            {old_base("old13.vdb", 400, "2005:13:1:10:20", 5).text(),
                             old_base("feb30.vdb", 400, "2004:2:30:10:20", 5).text(),
                             old_base("hour24.vdb", 400, "2004:2:29:24:0", 5).text(),
                             old_base("leap.vdb", 400, "2004:2:29:23:59", 5).text()});
  vx_test::root_capture_t log;
  bases_scan_t scan;
  scan_bases({dir.path() + "/*.vdb"}, scan);
  // Asserted, because the next line reads the first element.
  ASSERT_EQ(1u, scan.valid.size());
  EXPECT_EQ("leap.vdb", scan.valid.begin()->name);
  EXPECT_TRUE(log.has(LL_ERROR, "[Bases mgr] Error reading virus base file " + dir.path() +
                                    "/old13.vdb: timestamp 200513011020 is not a calendar date"));
  EXPECT_TRUE(log.any_contains("feb30.vdb: timestamp 200402301020 is not a calendar date"));
  EXPECT_TRUE(log.any_contains("hour24.vdb: timestamp 200402292400 is not a calendar date"));
}

// The last two masks both match the two bases. Each is counted once, 1000 + 10 = 1010 records, and
// meeting the same path again does not make it a duplicate.
TEST_F(BasesCheck, ScanReadsEachFileOnceAndGoesOnAfterFailures) {
  vx_test::temp_dir_t dir("vx_bases_");
  bases_fixture::make_bases(dir.path(), now_unix,
                            {base("vxlebase.vdb", 700, 4320, 0, 1000).text(),
                             base("vxltoday.vdb", 700, 120, 0, 10).text()});
  vx_test::write_file(dir / "junk.vdb", "not a base at all");
  const std::string missing = dir.path() + "/none/*.vdb";
  vx_test::root_capture_t log;
  bases_scan_t scan;
  // The mask that fails comes first, so the bases found prove that the scan went on after it.
  scan_bases({missing, dir.path() + "/*.vdb", dir.path() + "/vxl*.vdb"}, scan);
  EXPECT_EQ(2u, scan.valid.size());
  EXPECT_TRUE(scan.duplicates.empty());
  EXPECT_EQ(1010u, scan.records);
  EXPECT_TRUE(log.any_contains("[Bases mgr] Failed to read bases at " + missing + ": "));
  // A file of another format gives a warning, while an impossible date in the test above gives an
  // error.
  EXPECT_TRUE(log.has(LL_WARNING, "Invalid virus base \"" + dir.path() + "/junk.vdb\" because of wrong format"));
  EXPECT_TRUE(log.has(LL_DEBUG2, "[Bases mgr] Looking for bases at " + missing));
}

}  // namespace bases_check_test
