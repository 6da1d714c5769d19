#include "agent/core/metaconfig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace metaconfig_test {

struct component_t {
  std::string app_name;
  d_uint32_t app_id;
  std::vector<std::string> files;
  std::string name;
  std::vector<std::string> sections;
};

// One parser with its callbacks recorded.
struct parse_run_t {
  parse_run_t()
      : parser(create_amc_parser(
            [this](const std::string& app, d_uint32_t id, const std::vector<std::string>& files,
                   const std::string& comp, const std::vector<std::string>& sections) {
              components.push_back(component_t{app, id, files, comp, sections});
            },
            [this](const std::string& message) { errors.push_back(message); })) {}

  // The exception text, or "" when the parse succeeded.
  std::string parse(const std::string& text) {
    try {
      parser->parse(text);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  std::unique_ptr<amc_parser_t> parser;
  std::vector<component_t> components;
  std::vector<std::string> errors;
};

const char kNotWhole[] = "Not the whole file was parsed";
const char kSyntax[] = "Parse failed due to syntax errors";

TEST(Metaconfig, FullFileDeliversEveryComponentInOrder) {
  parse_run_t run;
  const std::string text =
      "# suite metaconfig\n"
      "Application \"Mail daemon\" Id 7\n"
      "  ConfFile /usr/local/etc/vexil/maild.conf\n"
      "  IniFile /usr/local/etc/vexil/vexil32.ini   # common one\n"
      "  Components\n"
      "    maild Main, Scan ,Filter=*.eml:x\\\n"
      "      , Last\n"
      "    icap  Icap\n"
      "  EndComponents\n"
      "EndApplication\n"
      "application second id 0010 components c s endcomponents endapplication\n";
  EXPECT_EQ("", run.parse(text));
  EXPECT_TRUE(run.errors.empty());
  ASSERT_EQ(3u, run.components.size());

  const component_t& maild = run.components[0];
  EXPECT_EQ("Mail daemon", maild.app_name);
  EXPECT_EQ(7u, maild.app_id);
  EXPECT_EQ((std::vector<std::string>{"/usr/local/etc/vexil/maild.conf",
                                      "/usr/local/etc/vexil/vexil32.ini"}),
            maild.files);
  EXPECT_EQ("maild", maild.name);
  EXPECT_EQ((std::vector<std::string>{"Main", "Scan", "Filter=*.eml:x", "Last"}), maild.sections);

  EXPECT_EQ("icap", run.components[1].name);
  EXPECT_EQ(maild.files, run.components[1].files);
  EXPECT_EQ(std::vector<std::string>{"Icap"}, run.components[1].sections);

  // A block without configuration files gives an empty list; leading zeros
  // are fine in a number.
  EXPECT_EQ("second", run.components[2].app_name);
  EXPECT_EQ(10u, run.components[2].app_id);
  EXPECT_TRUE(run.components[2].files.empty());
}

TEST(Metaconfig, KeywordsAndWords) {
  struct case_t {
    const char* text;
    const char* app_name;
    d_uint32_t id;
    std::vector<std::string> files;
    const char* comp;
    std::vector<std::string> sections;
  } cases[] = {
      // Keywords ignore case; IniFile and ConfFile are synonyms.
      {"APPLICATION a iD 1 cOnFfIlE f1 INIFILE f2 COMPONENTS c s ENDCOMPONENTS ENDAPPLICATION",
       "a", 1, {"f1", "f2"}, "c", {"s"}},
      // A longer word that begins like a keyword is a string.
      {"Application Applications Id 2 Components identity ids EndComponents EndApplication",
       "Applications", 2, {}, "identity", {"ids"}},
      // A quoted keyword is a name; quoted digits are a name; digits and letters are a word.
      {"Application \"Id\" Id 3 ConfFile \"42\" Components 9lives \"EndComponents\" "
       "EndComponents EndApplication",
       "Id", 3, {"42"}, "9lives", {"EndComponents"}},
      // Quoted texts keep blanks, commas, '#', tabs and newlines; "" is empty.
      {"Application \"a, b #c\td\ne\" Id 4 ConfFile \"\" Components c \"x\\\"y\",\"\" EndComponents "
       "EndApplication",
       "a, b #c\td\ne", 4, {""}, "c", {"x\"y", ""}},
      // A backslash inside quotes may escape a newline as well.
      {"Application \"a\\\nb\" Id 4 Components c s EndComponents EndApplication", "a\nb", 4,
       {}, "c", {"s"}},
      // Escapes in bare words; the backslash is dropped.
      {"Application a\\ b\\,c\\\"d Id 5 Components c s\\#1 EndComponents EndApplication",
       "a b,c\"d", 5, {}, "c", {"s#1"}},
      // A comment may follow a word without a blank; tokens need no separator
      // where the scanner can tell them apart.
      {"Application x# note\nId 6 Components c\"s\",t EndComponents EndApplication",
       "x", 6, {}, "c", {"s", "t"}},
      // Line continuation between tokens; a component without a section takes
      // the next string as its section.
      {"Application a \\\nId 7 Components c d EndComponents EndApplication", "a", 7, {}, "c",
       {"d"}},
      // The largest 32-bit number is still an id.
      {"Application a Id 4294967295 Components c s EndComponents EndApplication", "a",
       4294967295u, {}, "c", {"s"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    parse_run_t run;
    EXPECT_EQ("", run.parse(c.text));
    EXPECT_TRUE(run.errors.empty());
    ASSERT_EQ(1u, run.components.size());
    EXPECT_EQ(c.app_name, run.components[0].app_name);
    EXPECT_EQ(c.id, run.components[0].app_id);
    EXPECT_EQ(c.files, run.components[0].files);
    EXPECT_EQ(c.comp, run.components[0].name);
    EXPECT_EQ(c.sections, run.components[0].sections);
  }
}

TEST(Metaconfig, ExpectationFailuresNameTheExpectedRule) {
  struct case_t {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Application Id 1", "<Application name>"},
      {"Application 12 Id 1", "<Application name>"},
      {"Application a 1", "<Id>"},
      {"Application a Id b", "<Application number>"},
      {"Application a Id 4294967296 Components c s EndComponents EndApplication",
       "<Application number>"},
      {"Application a Id 99999999999999999999999 Components c s EndComponents EndApplication",
       "<Application number>"},
      {"Application a Id 1 ConfFile Components c s EndComponents EndApplication",
       "<Config file path>"},
      {"Application a Id 1 c s EndComponents EndApplication", "<Components>"},
      {"Application a Id 1 Components EndComponents EndApplication", "<Component definition>"},
      {"Application a Id 1 Components c EndComponents EndApplication",
       "<list><Section name><Comma>"},
      {"Application a Id 1 Components c s, EndComponents EndApplication", "<EndComponents>"},
      {"Application a Id 1 Components c s EndComponents", "<EndApplication>"},
      // An empty text names no component: the list ends before it.
      {"Application\"\"Id 7 Components\"\"o", "<Component definition>"},
      {"Application a Id 1 Components \"\" s EndComponents EndApplication", "<Component definition>"},
      {"Application a Id 1 Components c s \"\" t EndComponents EndApplication", "<EndComponents>"},
      // Configuration files must come before the components keyword.
      {"Application a Id 1 Components c s ConfFile f EndComponents EndApplication",
       "<EndComponents>"},
      // A carriage return joins the keyword before it into a word.
      {"Application a Id 1\r\nComponents c s EndComponents EndApplication",
       "<Application number>"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    parse_run_t run;
    EXPECT_EQ(kNotWhole, run.parse(c.text));
    ASSERT_EQ(1u, run.errors.size());
    EXPECT_EQ(std::string("[Metaconfig data] Parse error: Expected ") + c.expected,
              run.errors[0]);
  }
}

TEST(Metaconfig, FailuresWithoutMessage) {
  const std::string good = "Application a Id 1 Components c s EndComponents EndApplication\n";
  struct case_t {
    std::string text;
    const char* exception;
    size_t delivered;
  } cases[] = {
      {"", kSyntax, 0},
      {" \n# only a comment\n", kNotWhole, 0},
      {"Components c s", kNotWhole, 0},
      {good + "trailing", kNotWhole, 1},
      {good + "\"unterminated", kNotWhole, 1},
      {good + "# final comment without newline", kNotWhole, 1},
      {good + "\r\n", kNotWhole, 1},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    parse_run_t run;
    EXPECT_EQ(c.exception, run.parse(c.text));
    EXPECT_TRUE(run.errors.empty());
    // Components read before the failure stay delivered.
    EXPECT_EQ(c.delivered, run.components.size());
  }
  parse_run_t run;
  EXPECT_EQ("", run.parse(good + "# final comment\n \\\n"));
}

// The line a failure is reported at: the token that was not the expected
// one, the first one that could not be read or begins no block, or the end
// of the text's last token.
TEST(Metaconfig, LineWhereReadingStopped) {
  const std::string good = "Application a Id 1 Components c s EndComponents EndApplication\n";
  struct case_t {
    std::string text;
    const char* exception;
    unsigned line;
  } cases[] = {
      {"", kSyntax, 1},
      {"Application a\n  Id 1\n  Components\n    c s\n  EndComponents\n\n  # end\n\n", kNotWhole, 7},
      {"Application a\n  Id 1\n  Components\n    c s\n  EndComponents\n\n\n", kNotWhole, 5},
      {"Application a\n  Id b\n  Components c s EndComponents EndApplication\n", kNotWhole, 2},
      {"Application a Id 1\n\n  Bogus c s\n", kNotWhole, 3},
      // The section list looked past the comma before the list ended.
      {"Application a Id 1 Components\n  c s\n  d s,\nEndComponents EndApplication\n", kNotWhole, 3},
      {good + "\n\ntrailing words\n", kNotWhole, 4},
      {good + "  \"unterminated\n", kNotWhole, 2},
      {"# comment\n\x01\xFE\x80 \x7F\n", kNotWhole, 2},
      // A character the scanner cannot read where a token was expected: the
      // line is that of the character, not of the last token read.
      {"Application a Id 1 Components c s \"", kNotWhole, 1},
      {"Application a Id 1 Components c s \\", kNotWhole, 1},
      {"Application a Id 1 Components c \"", kNotWhole, 1},
      {"Application a\n  Id 1\n  Components c s\n\n# one\n\n# two\n\n  \"open\n", kNotWhole, 9},
      {"Application a\n  Id 1\n\n\n  \"open\n", kNotWhole, 5},
      {"Application\n\n \\", kNotWhole, 3},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    parse_run_t run;
    EXPECT_EQ(c.exception, run.parse(c.text));
    EXPECT_EQ(c.line, run.parser->line());
  }
  // In the component callback: the line of the component's name.
  std::vector<unsigned> lines;
  std::unique_ptr<amc_parser_t> parser;
  parser = create_amc_parser(
      [&](const std::string&, d_uint32_t, const std::vector<std::string>&, const std::string&,
          const std::vector<std::string>&) { lines.push_back(parser->line()); },
      nullptr);
  parser->parse("Application a Id 1 Components\n  c s,\n t\n  d\n u\n  e s EndComponents EndApplication\n");
  EXPECT_EQ((std::vector<unsigned>{2, 4, 6}), lines);
}

TEST(Metaconfig, ComponentsDeliveredBeforeALaterErrorStay) {
  parse_run_t run;
  EXPECT_EQ(kNotWhole,
            run.parse("Application a Id 1 Components c1 s1, s2 c2 s3 EndComponents "
                      "EndApplication Application b Id"));
  ASSERT_EQ(2u, run.components.size());
  EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), run.components[0].sections);
  EXPECT_EQ("c2", run.components[1].name);
  EXPECT_EQ(std::vector<std::string>{"s3"}, run.components[1].sections);
  ASSERT_EQ(1u, run.errors.size());
  EXPECT_EQ("[Metaconfig data] Parse error: Expected <Application number>", run.errors[0]);
}

TEST(Metaconfig, CallbackExceptionPassesThroughUnchanged) {
  auto parser = create_amc_parser(
      [](const std::string&, d_uint32_t, const std::vector<std::string>&, const std::string& c,
         const std::vector<std::string>&) {
        if (c == "dup") throw std::invalid_argument("duplicate " + c);
      },
      nullptr);
  try {
    parser->parse("Application a Id 1 Components ok s dup s EndComponents EndApplication");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("duplicate dup", e.what());
  }
  // An empty error callback is allowed.
  EXPECT_THROW(parser->parse("Application"), std::runtime_error);
}

TEST(Metaconfig, ParserIsReusedWithoutCarryOver) {
  parse_run_t run;
  EXPECT_EQ("", run.parse("Application a Id 1 ConfFile f Components c s EndComponents "
                          "EndApplication"));
  EXPECT_EQ(kNotWhole, run.parse("Application b Id 2 Components x"));
  EXPECT_EQ("", run.parse("Application b Id 2 Components c2 s2 EndComponents EndApplication"));
  run.parser->reset();
  EXPECT_EQ("", run.parse("Application z Id 3 Components c3 s3 EndComponents EndApplication"));
  ASSERT_EQ(3u, run.components.size());
  EXPECT_EQ("b", run.components[1].app_name);
  EXPECT_EQ(2u, run.components[1].app_id);
  EXPECT_TRUE(run.components[1].files.empty());
  EXPECT_EQ(3u, run.components[2].app_id);
  EXPECT_EQ(std::vector<std::string>{"s3"}, run.components[2].sections);
}

TEST(Metaconfig, UnquoteToken) {
  EXPECT_EQ("a b", unquote_token("\"a b\""));
  EXPECT_EQ("", unquote_token("\"\""));
  EXPECT_EQ("\"", unquote_token("\""));
  EXPECT_EQ("a\\b", unquote_token("a\\\\b"));
  EXPECT_EQ("ab\\", unquote_token("a\\b\\"));
  EXPECT_EQ("x\ny", unquote_token("\"x\\\ny\""));
}

}  // namespace metaconfig_test
