/*
 * Checks a scan settings record that is decoded from one line of text, encoded back, converted
 * between versions and logged. A text starts with a version digit from 1 to 5 and single-character
 * flags and actions; space-separated items follow, with the limits in versions 4 and 5, then the
 * paths and the excludes. describe flattens a decoded record into one line, so a table row can
 * state the whole result beside the text that store must give. Malformed texts surface as
 * exceptions, and message_logger_t takes the root logger's place where log lines are compared.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <stdexcept>
#include <string>
#include <vector>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/rozad_settings.h"
#include "kern/startup.h"
#include "tests/support/log_capture.h"

namespace rozad_settings_test {

// Keeps every message at or below its level.
class message_logger_t : public if_logger_t {
 public:
  explicit message_logger_t(int level) { set_level(level); }
  void log(int level, const char* fmt, va_list args) override {
    // Filtering comes before formatting, so a dropped message leaves args unread.
    if (!is_enabled(level)) return;
    std::string text;
    vformat(text, fmt, args);
    messages.push_back(text);
  }
  // Raw writes are discarded; the tests compare formatted messages only.
  std::size_t write(const char*) override { return 0; }
  std::vector<std::string> messages;
};

std::string join(const std::list<std::string>& l) {
  std::string s;
  // The comma goes in front of an item once s holds text, so /a and "/b c" give "/a,/b c".
  for (const auto& e : l) s += (s.empty() ? "" : ",") + e;
  return s;
}

// Every field of the record in one line, so that a table row can state all
// of them.
std::string describe(const rozad_settings_t& r) {
  // version holds a digit character, not a number, so this makes a one-character string.
  std::string s(1, r.version);
  s += ' ';
  // The order here fixes the thirteen letters in the expected rows; moving a flag means rewriting
  // them.
  const bool flags[] = {r.heuristic,  r.packed,        r.archives,   r.mail,   r.entire_system,
                        r.startups,   r.memory,        r.fixed,      r.floppy, r.boot,
                        r.rizir_adur, r.idle_priority, r.interactive};
  for (bool f : flags) s += f ? 'T' : 'F';
  // Each value gets a letter so that a mismatch shows which field differs: v5_text gives "p2 n0 x1
  // r1" before its actions.
  s += " p" + std::to_string(r.power_mode) + " n" + std::to_string(r.network_disabled) + " x" +
       std::to_string(r.extra_flag) + " r" + std::to_string(r.rootkits) + " a";
  // Actions are single digits in the text, so they are printed without separators, as in
  // a1220100400.
  const int actions[] = {r.infected_action, r.incurable_action, r.suspicious_action,
                         r.archive_action,  r.boot_action,      r.adware_action,
                         r.dialers_action,  r.jokes_action,     r.riskware_action,
                         r.hacktools_action};
  for (int a : actions) s += std::to_string(a);
  s += " m" + std::to_string(r.mail_action) + " c" + std::to_string(r.container_action) + " l" +
       std::to_string(r.MaxScanTime) + "/" + std::to_string(r.MaxArchiveLevel) + "/" +
       std::to_string(r.MaxArchiveSize) + "/" + std::to_string(r.MaxCompressionRatio) + "/" +
       std::to_string(r.MaxSizeToExtract) + "/" + std::to_string(r.RatioCheckThreshold);
  s += " P[" + join(r.paths) + "] E[" + join(r.excludes) + "]";
  return s;
}

// The first item is 24 characters: the version, thirteen flags and ten actions. In a list item %S
// stands for a space, so 1%S/home is a count of one and the path /home, and the final 0 is an
// empty exclude list.
const char* const v1_text = "1TTTTFTTTFTFFF1220100400 1%S/home 0";
// After the thirteen flags come a power digit and the network, extra and rootkits flags; after the
// ten actions come the mail and container digits. That makes 30 characters. The second item holds
// six limits split by slashes, here with an archive level of 10.
const char* const v5_text = "5TTTTFTTTFTFFF2FTT122010040022 0/10/0/0/0/0 1%S/home 0";

class RozadSettingsTest : public ::testing::Test {
 protected:
  // Runs before each test, so base_startup is called repeatedly in one process.
  void SetUp() override { kern_n::base_startup(); }
};

TEST_F(RozadSettingsTest, DecodesEveryVersionAndEncodesItBack) {
  // Fields that a version's text lacks get fixed values: version 1 carries no extra flag and no
  // limits, yet decodes to x1 and l0/0/0/0/0/0.
  struct row_t {
    const char* text;
    const char* fields;
    const char* stored;  // null: the text itself
  } rows[] = {
      {v1_text, "1 TTTTFTTTFTFFF p0 n0 x1 r0 a1220100400 m0 c0 l0/0/0/0/0/0 P[/home] E[]", nullptr},
      {v5_text, "5 TTTTFTTTFTFFF p2 n0 x1 r1 a1220100400 m2 c2 l0/10/0/0/0/0 P[/home] E[]",
       nullptr},
      {"2TTTTFTTTFTFFFF1220100400 1%S/home 0",
       "2 TTTTFTTTFTFFF p0 n0 x1 r0 a1220100400 m0 c0 l0/0/0/0/0/0 P[/home] E[]", nullptr},
      {"5TTTTFTTTFTFFF0FTF122010040000 0/0/0/0/0/0 1%S/home 0",
       "5 TTTTFTTTFTFFF p0 n0 x1 r0 a1220100400 m0 c0 l0/0/0/0/0/0 P[/home] E[]", nullptr},
      // The whole version 5 text sent %-quoted as one parameter.
      {"5TTTTFTTTFTFFF2FTT122010040022%S0/10/0/0/0/0%S1%PS/home%S0",
       "5 TTTTFTTTFTFFF p2 n0 x1 r1 a1220100400 m2 c2 l0/10/0/0/0/0 P[/home] E[]", v5_text},
      // Version 3: power as a flag, lower-case flags, the extra flag kept.
      {"3tTTTFTTTFTFFFTTF122010040024 2%S/a%S/b%PSc 0",
       "3 TTTTFTTTFTFFF p1 n1 x0 r0 a1220100400 m2 c4 l0/0/0/0/0/0 P[/a,/b c] E[]",
       "3TTTTFTTTFTFFFTTF122010040024 2%S/a%S/b%PSc 0"},
      // Excludes sorted without regard to case, the first of equals kept;
      // the raw item goes back out as received.
      {"1TTTTFTTTFTFFF1220100400 0 3%S/b%S/A%S/a",
       "1 TTTTFTTTFTFFF p0 n0 x1 r0 a1220100400 m0 c0 l0/0/0/0/0/0 P[] E[/A,/b]", nullptr},
      // A fourth item of versions 1 to 3 is ignored and not stored.
      {"1TTTTFTTTFTFFF1220100400 0 0 extra",
       "1 TTTTFTTTFTFFF p0 n0 x1 r0 a1220100400 m0 c0 l0/0/0/0/0/0 P[] E[]",
       "1TTTTFTTTFTFFF1220100400 0 0"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.text);
    rozad_settings_t r(row.text);
    EXPECT_EQ(row.fields, describe(r));
    // store has to append to the text already in out, not replace it.
    std::string out = "prefix:";
    r.store(out);
    EXPECT_EQ(std::string("prefix:") + (row.stored ? row.stored : row.text), out);
  }
}

TEST_F(RozadSettingsTest, ConvertsBetweenVersions) {
  std::string text = v5_text;
  // Going down to version 2 loses the rootkits flag, the mail and container actions and the
  // limits. The result is quoted as one parameter: separators become %S, and the %S inside the
  // list becomes %PS, since %P stands for the percent sign.
  rozad_settings_t::to_version('2', text);
  EXPECT_EQ("2TTTTFTTTFTFFFF1220100400%S1%PS/home%S0", text);

  text = v1_text;
  // Going up fills the new places with defaults: power 0, network F, extra T, rootkits F, mail and
  // container 0, and six zero limits.
  rozad_settings_t::to_version('5', text);
  EXPECT_EQ("5TTTTFTTTFTFFF0FTF122010040000%S0/0/0/0/0/0%S1%PS/home%S0", text);

  text = "1TTTTFTTTFTFFF1220100400 0";
  // Two items are too few to decode, and the caller's text must be left as it was when the
  // conversion throws.
  EXPECT_THROW(rozad_settings_t::to_version('5', text), protocommand_exception_shell_t);
  EXPECT_EQ("1TTTTFTTTFTFFF1220100400 0", text);
}

TEST_F(RozadSettingsTest, RejectsMalformedTexts) {
  // One digit too many: 1 version, 13 flags, 3 mode characters, 10 actions and 3 more digits make
  // 30, while version 4 takes 29.
  const std::string v4_long = "4TTTTFTTTFTFFF2FT1220100400222 0/0/0/0/0/0 0 0";
  struct row_t {
    // Accepted digits differ by field: 2 is a valid second action but is refused as the fifth.
    std::string text;
    // A bad flag or action prints its character code in hex, so X shows as 58 and x as 78. A bad
    // power mode prints its distance from the character 0, so a slash gives -1.
    std::string error;
  } rows[] = {
      {"1TTTTFTTTFTFFF1220100400 0",
       "expected 3 or 4 items, not 2 - \"1TTTTFTTTFTFFF1220100400 0\""},
      {"a b c d e", "expected 3 or 4 items, not 5 - \"a b c d e\""},
      {" 0 0", "item #0 must be 1 or more chars, not 0 - \" 0 0\""},
      {"6TTTTFTTTFTFFF1220100400 0 0",
       "invalid version `6', expected 1 up to 5 - \"6TTTTFTTTFTFFF1220100400 0 0\""},
      {v4_long, "item #0 must be 29 chars, not 30 - \"" + v4_long + "\""},
      {"1XTTTFTTTFTFFF1220100400 0 0", "invalid boolean value 58"},
      {"1TTTTFTTTFTFFFx220100400 0 0", "invalid action value 78"},
      {"1TTTTFTTTFTFFF1220200400 0 0", "unknown action value #2"},
      {"1TTTTFTTTFTFFF4220100400 0 0", "unknown action value #4"},
      {"3TTTTFTTTFTFFFTTF122010040032 0 0", "unknown action value #3"},
      {"4TTTTFTTTFTFFF7FT122010040002 0/0/0/0/0/0 0 0", "invalid power mode value 7"},
      {"4TTTTFTTTFTFFF/FT122010040002 0/0/0/0/0/0 0 0", "invalid power mode value -1"},
      {"4TTTTFTTTFTFFF0FT122010040002 0/0/0 0 0", "expected 6 scan options, not 3 - \"0/0/0\""},
      {"1TTTTFTTTFTFFF1220100400 2%S/a 0", "invalid `paths' items number #2, expected #1"},
      {"1TTTTFTTTFTFFF1220100400 0 1", "invalid `excludes' items number #1, expected #0"},
      // Bad %-escapes, in the whole text, in a list item and in a path.
      {"1TTTT%", "single % at end: \"1TTTT%\""},
      {"1TTTTFTTTFTFFF1220100400 1%S/home%Q 0", "single char after %: \"1%S/home%Q\""},
      {"1TTTTFTTTFTFFF1220100400 1%S%25x1 0", "invalid quoted string \"%x1\" at 3"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      rozad_settings_t r(row.text);
      // Reached only if the constructor accepts a text it should refuse.
      ADD_FAILURE() << "decoded";
    } catch (const protocommand_exception_shell_t& e) {
      EXPECT_EQ(row.error, e.what());
      // Must stop the test here on null, because the next line follows the pointer.
      ASSERT_NE(nullptr, e.get_reason());
      EXPECT_STREQ("rozad-set", e.get_reason()->get_file());
    }
  }
}

TEST_F(RozadSettingsTest, BadNumbersKeepTheirCause) {
  // A bad count names its list and nests the number error.
  try {
    rozad_settings_t r("1TTTTFTTTFTFFF1220100400 x 0");
    ADD_FAILURE() << "decoded";
  } catch (const protocommand_exception_shell_t& e) {
    // Position 0 means the message begins with this text; the wording of the nested number error
    // is left open.
    EXPECT_EQ(0u, std::string(e.what()).find("invalid `paths' number because of "));
    ASSERT_NE(nullptr, e.get_reason());
    EXPECT_NE(nullptr, e.get_reason()->get_nested());
  }
  // A bad limit is the number error itself.
  EXPECT_THROW(rozad_settings_t("4TTTTFTTTFTFFF0FT122010040002 0/a/0/0/0/0 0 0"),
               number_format_exception_shell_t);
  // Versions 4 and 5 need four items: the missing excludes item is an
  // indexed access out of range.
  EXPECT_THROW(rozad_settings_t("5TTTTFTTTFTFFF2FTT122010040022 0/10/0/0/0/0 1%S/home"),
               std::out_of_range);
}

TEST_F(RozadSettingsTest, LogsItself) {
  // Declared before the guard, so the logger outlives the guard that refers to it.
  message_logger_t log(LL_DEBUG3);
  vx_test::root_logger_guard_t guard(&log);
  rozad_settings_t r(v5_text);
  // Decoding itself logs when the exclude list is empty.
  ASSERT_EQ(std::vector<std::string>{"[Vexil32] No excludes supplied"}, log.messages);
  log.messages.clear();
  // Gives dump an exclude line to write, as v5_text has none.
  r.excludes.push_back("/tmp");
  r.dump();
  // Action digits appear as words: 0 is Report, 1 Cure, 2 Quarantine and 4 Ignore, so the jokes
  // digit 4 becomes 'Ignore'. Neighbouring literals without a comma between them form one message.
  const std::vector<std::string> expected = {
      "[VexilSE] Will scan only specified pathes on normal priority",
      "[VexilSE] RizirAdur techology is disabled",
      "[VexilSE] Will reboot system after scan",
      "[VexilSE] Network state will be unchanged during scan",
      "[VexilSE] Heuristic 'yes', packed 'yes', archives 'yes', mail 'yes'",
      "[VexilSE] Startups 'yes', memory 'yes', fixed 'yes', floppy 'no', boot 'yes', rootkits "
      "'yes'",
      "[VexilSE] Infected 'Cure', incurable 'Quarantine', suspicious 'Quarantine', archive "
      "'Report', mail 'Quarantine', container 'Quarantine', boot 'Cure'",
      "[VexilSE] Adware 'Report', dialers 'Report', jokes 'Ignore', riskware 'Report', hacktools "
      "'Report'",
      "[VexilSE] MaxScanTime: 0ms, MaxArchiveLevel: 10, MaxArchiveSize: 0, MaxCompressionRatio: "
      "0, MaxSizeToExtract: 0, RatioCheckThreshold: 0",
      "[VexilSE] Will scan path \"/home\"",
      "[VexilSE] Will exclude \"/tmp\"",
  };
  EXPECT_EQ(expected, log.messages);

  // Below TRACE3 nothing is written.
  message_logger_t quiet(LL_TRACE2);
  vx_test::root_logger_guard_t guard2(&quiet);
  r.dump();
  EXPECT_TRUE(quiet.messages.empty());
}

}  // namespace rozad_settings_test
