// The scan settings reader and the scanner ini text: key checks, the rules
// that follow switched-off options, the path filter, input bounds, and the
// text as Python's ini reader sees it.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"
#include "rozad/scan_settings.h"
#include "rozad_test_util.h"

namespace rozad_settings_test {

using rozad_test::absent;
using rozad_test::changes_t;
using rozad_test::settings_json;

// Errors about a setting's value or about the JSON itself carry this prefix. "Scan paths cannot be
// empty" comes without it, so those rows spell out their whole error.
const std::string parse_failure = "Failed to parse scanner parameters: ";
// The text of boost::bad_lexical_cast, expected for a number that does not fit (4294967296) or is
// not written as plain digits ("1e3", "one").
const std::string cast_failure =
    "bad lexical cast: source type value could not be interpreted as target";

// The last argument ends up as "MoveFilesTo = /q", the line the exclude tests look for to see that
// no path has replaced it.
std::string ini_of(const scan_settings_t& s) {
  return make_scanner_ini(s, "/e", "/v", "/t", "/q");
}

// Splits at line feeds only, so a carriage return would stay inside its line. A final line feed
// adds no empty line, but blank lines in between count towards line_count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, trailing blanks included: "ExcludePaths = " matches only an empty list,
// not "ExcludePaths = /a,/b".
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// Outcome of one reading: the error text (empty on success), what was printed
// and the ini text.
struct outcome_t {
  std::string error, output, ini;
  std::vector<std::string> scan_paths;
};

// Turns a reading into plain data, so that one table can hold both successes and failures. When
// the reader throws, ini and scan_paths stay empty and error holds the message.
outcome_t read_settings(const std::string& text) {
  outcome_t o;
  testing::internal::CaptureStdout();
  try {
    scan_settings_t s = read_scan_settings(text);
    // Inside the try block, so an exception from building the ini text is recorded the same way as
    // one from reading.
    o.ini = ini_of(s);
    o.scan_paths = s.scan_paths;
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  // Reached on both ways out. GoogleTest allows one stdout capture at a time, so an open one would
  // break the next call, and lines printed before an exception are kept: "relative paths only"
  // expects both.
  o.output = testing::internal::GetCapturedStdout();
  return o;
}

// nested(2) is "[[]]". The settings object around the value counts as a level too, so nested(63)
// reaches the 64 levels that pass and nested(64) makes the 65 that are refused.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A row may stop after its text: the defaults then expect success, no output and no further
// checks. The error and the output are compared for every row, so leaving them out is itself an
// expectation.
struct settings_case_t {
  settings_case_t(const char* name_, std::string text_, std::string error_ = "",
                  std::string output_ = "", std::vector<std::string> lines_ = {},
                  std::vector<std::string> missing_ = {}, std::size_t line_count_ = 0)
      : name(name_), text(std::move(text_)), error(std::move(error_)),
        output(std::move(output_)), lines(std::move(lines_)), missing(std::move(missing_)),
        line_count(line_count_) {}

  const char* name;
  std::string text;                  // the settings text
  std::string error;                 // expected error; empty: success
  std::string output;                // expected lines on standard output
  std::vector<std::string> lines;    // lines the ini text must hold
  std::vector<std::string> missing;  // lines it must not hold
  std::size_t line_count;            // 0: not checked
};

// Sends each row through read_settings, starting from the settings_json() record with a few keys
// replaced or, with absent, left out.
TEST(ScanSettings, CasesTable) {
  // Blanks after a complete JSON value are legal, so only the size limit can refuse this input.
  const std::string big(2 * 1024 * 1024, ' ');
  // Some values worth tracing: -1 wraps to 2^32 - 1 = 4294967295, while 2^32 itself no longer
  // fits. Infected action 1 (Cure) needs an incurable action, whereas 2 (Move) does without it and
  // the ini loses that line, giving 38 instead of 39. In the path rows " /home" loses its leading
  // blank without a message and "   " counts as empty. A skipped path is printed with a line feed
  // as %N, a blank as %S and NUL as %00, so it stays on one output line.
  const std::vector<settings_case_t> cases = {
      {"flags and actions as numbers", settings_json(), "", "",
       {"HeuristicAnalysis = yes", "InfectedFiles = Cure", "IncurableFiles = Move",
        "ActionJokes = Ignore"},
       {},
       39},
      {"flags as strings", settings_json({{"u_scan_idle", "\"1\""}, {"u_scan_mail", "\"0\""}}),
       "", "", {"ScanPriority = 20", "CheckEMailFiles = no"}, {}, 39},
      {"flag true", settings_json({{"u_use_heuristic", "true"}}),
       parse_failure + "Invalid boolean value for u_use_heuristic"},
      {"flag as an object", settings_json({{"u_scan_mail", "{}"}}),
       parse_failure + "Invalid boolean value for u_scan_mail"},
      {"flag 2", settings_json({{"u_follow_symbolic_links", "2"}}),
       parse_failure + "Invalid boolean value for u_follow_symbolic_links"},
      {"not cure without incurable",
       settings_json({{"u_action_infected", "2"}, {"u_action_incurable", absent}}), "", "",
       {"InfectedFiles = Move"}, {"IncurableFiles = Report"}, 38},
      {"cure without incurable",
       settings_json({{"u_action_infected", "1"}, {"u_action_incurable", absent}}),
       parse_failure + "No such node (u_action_incurable)"},
      {"missing limit", settings_json({{"u_max_arch_level", absent}}),
       parse_failure + "No such node (u_max_arch_level)"},
      {"action above 4", settings_json({{"u_action_riskware", "5"}}),
       parse_failure + "Invalid action for u_action_riskware"},
      {"options off force Ignore",
       settings_json({{"u_scan_archives", "0"}, {"u_scan_containers", "0"},
                      {"u_use_heuristic", "0"}}),
       "", "",
       {"ActionInfectedArchive = Ignore", "ActionInfectedContainer = Ignore",
        "SuspiciousFiles = Ignore", "CheckArchives = no", "HeuristicAnalysis = no"}},
      {"idle", settings_json({{"u_scan_idle", "1"}}), "", "", {"ScanPriority = 20"}},
      {"path filter", settings_json({{"u_rozad_paths", R"([" /home", "tmp", "   "])"}}), "",
       "Skipping relative path: tmp\nSkipping empty path\n"},
      {"relative paths only", settings_json({{"u_rozad_paths", R"(["tmp", "a/b"])"}}),
       "Scan paths cannot be empty",
       "Skipping relative path: tmp\nSkipping relative path: a/b\n"},
      {"paths as a plain string", settings_json({{"u_rozad_paths", "\"/home\""}}),
       "Scan paths cannot be empty"},
      {"two excludes", settings_json({{"u_scan_excluded_paths", R"(["/a", "/b"])"}}), "", "",
       {"ExcludePaths = /a,/b"}},
      {"no excludes", settings_json(), "", "", {"ExcludePaths = "}},
      {"limit -1", settings_json({{"u_max_time_mills", "-1"}}), "", "",
       {"ScannerScanTimeout = 4294967295"}},
      {"limit 2^32", settings_json({{"u_max_time_mills", "4294967296"}}),
       parse_failure + cast_failure},
      {"limit 1e3", settings_json({{"u_ratio_check_threshold", "1e3"}}),
       parse_failure + cast_failure},
      {"action as text", settings_json({{"u_action_adware", "\"one\""}}),
       parse_failure + cast_failure},
      {"exclude adding a line",
       settings_json({{"u_scan_excluded_paths", R"(["/x\nMoveFilesTo = /etc", "/ok"])"}}), "",
       "Skipping path with control characters: /x%NMoveFilesTo%S=%S/etc\n",
       {"ExcludePaths = /ok", "MoveFilesTo = /q"}},
      {"scan path with NUL",
       settings_json({{"u_rozad_paths", R"(["/a\u0000b", "/c"])"}}), "",
       "Skipping path with control characters: /a%00b\n"},
      {"2 MiB of input", settings_json() + big, parse_failure + "settings too large"},
      {"100000 nested arrays", std::string(100000, '['), parse_failure + "nesting too deep"},
      {"64 levels pass", settings_json({{"x", nested(63)}}), "", "", {}, {}, 39},
      {"65 levels", settings_json({{"x", nested(64)}}), parse_failure + "nesting too deep"},
      {"brackets inside a text", settings_json({{"x", "\"" + std::string(100, '[') + "\\\"\""}}),
       "", "", {}, {}, 39},
  };
  for (const settings_case_t& c : cases) {
    // Puts the row's name into every failure below, since all rows share the same source lines.
    SCOPED_TRACE(c.name);
    const outcome_t o = read_settings(c.text);
    EXPECT_EQ(c.error, o.error);
    EXPECT_EQ(c.output, o.output);
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(o.ini, line)) << line;
    for (const std::string& line : c.missing) EXPECT_FALSE(has_line(o.ini, line)) << line;
    // The count catches an extra or lost line that the row's own lists do not name.
    if (c.line_count) {
      EXPECT_EQ(c.line_count, lines_of(o.ini).size());
    }
  }
}

// The parser's own wording is left open: the error must begin with the prefix and have something
// after it.
TEST(ScanSettings, SyntaxErrorIsWrapped) {
  const outcome_t o = read_settings("{\"u_use_heuristic\": }");
  EXPECT_EQ(0u, o.error.find(parse_failure)) << o.error;
  EXPECT_GT(o.error.size(), parse_failure.size());
}

// Only leading blanks are trimmed: "\t/var " loses its tab, which the JSON parser makes from the
// escape, but keeps the blank at its end, as that may belong to the name.
TEST(ScanSettings, PathFilterKeepsOrderAndTrailingBlanks) {
  const outcome_t o = read_settings(
      settings_json({{"u_rozad_paths", R"([" /home", "tmp", "\t/var ", "   ", "/srv"])"}}));
  // Stops here on an error, because scan_paths would be empty and the next comparison would only
  // hide the cause.
  ASSERT_EQ("", o.error);
  EXPECT_EQ((std::vector<std::string>{"/home", "/var ", "/srv"}), o.scan_paths);
}

// The position in the array is the action's number in the settings. 5 is the first value outside
// the range, the same bound as in the table's "action above 4".
TEST(ScanSettings, ActionNames) {
  const char* const names[] = {"Report", "Cure", "Move", "Delete", "Ignore"};
  for (d_uint32_t a = 0; a < 5; ++a) {
    std::ostringstream out;
    action_name(out, a);
    EXPECT_EQ(names[a], out.str());
  }
  std::ostringstream out;
  EXPECT_THROW(action_name(out, 5), std::runtime_error);
}

// Checks the ini text with a second, independent reader, working on files in the test's own
// temporary directory.
class ScannerIni : public vx_test::temp_dir_test_t {
 protected:
  ScannerIni() : temp_dir_test_t("rozad_ini") {}

  // Python's strict ini reader on each text, in one run: key=value lines, or
  // the name of the reader's error when it refuses the text.
  std::vector<std::string> python_reading(const std::vector<std::string>& texts) {
    // The program is given by its full path because run_program does not search PATH.
    std::vector<std::string> args = {"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/rozad/read_scanner_ini.py"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string name = "scanner" + std::to_string(i) + ".ini";
      put(name, texts[i]);
      args.push_back(path(name));
    }
    std::string out, err;
    EXPECT_EQ(0, vx_test::run_program(args, out, err)) << err;
    std::vector<std::string> readings;
    // Each reading ends with a "--" line: "a=1\n--\nb=2\n--\n" gives "a=1\n" and "b=2\n". The step
    // of 3 skips the two dashes and the line feed.
    std::string::size_type from = 0, at;
    while ((at = out.find("--\n", from)) != std::string::npos) {
      readings.push_back(out.substr(from, at - from));
      from = at + 3;
    }
    EXPECT_EQ(texts.size(), readings.size()) << out;
    // The check above does not stop the test, so the size is forced to match and callers can index
    // by the position of their text.
    readings.resize(texts.size());
    return readings;
  }
};

// Compares the text with the stored file byte for byte, then checks through Python that the same
// text yields the expected keys in order.
TEST_F(ScannerIni, FullRecordMatchesFixture) {
  testing::internal::CaptureStdout();
  scan_settings_t s = read_scan_settings(
      settings_json({{"u_scan_excluded_paths", R"(["/home/cache", "/srv/big"])"}}));
  testing::internal::GetCapturedStdout();
  const std::string text = make_scanner_ini(s, "/opt/vx/engine.dll", "/opt/vx/bases/*.vdb",
                                            "/var/tmp", "/opt/vx/infected");
  EXPECT_EQ(get(VEXIL_TEST_SOURCE_DIR "/rozad/scanner_full.ini"), text);

  const std::vector<std::string> entries = lines_of(python_reading({text})[0]);
  // Must stop on a mismatch: front(), entries[15] and back() below need the entries to exist.
  ASSERT_EQ(38u, entries.size());
  EXPECT_EQ("EnginePath=/opt/vx/engine.dll", entries.front());
  EXPECT_EQ("RecodeChar=\"?\"", entries[15]);
  EXPECT_EQ("CompressionCheckThreshold=4096", entries.back());
}

// A line break of any kind in an exclude must not reach the text: the
// strict reader refuses a repeated key, so one MoveFilesTo means no line was
// added.
TEST_F(ScannerIni, ExcludesCannotAddLines) {
  // Each is a JSON escape (a backslash and a letter) that becomes a real line break only once the
  // settings are parsed.
  const std::vector<std::string> breakers = {"\\n", "\\r", "\\r\\n"};
  std::vector<std::string> texts;
  for (const std::string& breaker : breakers) {
    const std::string excludes = "[\"/x" + breaker + "MoveFilesTo = /etc\", \"/ok\"]";
    testing::internal::CaptureStdout();
    scan_settings_t s = read_scan_settings(settings_json({{"u_scan_excluded_paths", excludes}}));
    testing::internal::GetCapturedStdout();
    // The texts are collected first so that one Python run reads them all.
    texts.push_back(ini_of(s));
  }
  const std::vector<std::string> readings = python_reading(texts);
  for (std::size_t i = 0; i < breakers.size(); ++i) {
    SCOPED_TRACE(breakers[i]);
    // A refused text would give the reader's error name instead of key=value lines, so this also
    // shows that the text was accepted.
    EXPECT_NE(std::string::npos, readings[i].find("MoveFilesTo=/q\n")) << readings[i];
    EXPECT_NE(std::string::npos, readings[i].find("ExcludePaths=/ok\n")) << readings[i];
    // The offending path must be gone as a whole, not just cut at its line break.
    EXPECT_EQ(std::string::npos, readings[i].find("/etc")) << readings[i];
  }
}

}  // namespace rozad_settings_test
