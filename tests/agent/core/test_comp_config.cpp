#include "agent/core/comp_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace comp_config_test {

using vx_test::error_of;
using vx_test::temp_dir_t;

struct file_case_t {
  const char* what;
  std::string text;
  app_config_map_t expected;  // what parse leaves behind, also after an error
  std::string error;          // empty: parses
};

regex_map_t test_rules() {
  regex_map_t rules;
  rules.set("a.*", "Rules");
  rules.set("Slash", "/Target");
  rules.set("Root", "/");
  return rules;
}

TEST(CompConfig, FileTable) {
  const std::vector<file_case_t> cases = {
      {"empty brackets are a data line", "[]\n", {}, "Parse error at line 1: No '=' sign found"},
      {"blanks inside the brackets", "[ Main ]\nk=v\n", {{"Main/k", "v"}}, ""},
      {"a line before any header", "k = v\n[S]\n", {{"/k", "v"}}, ""},
      {"empty name", "[S]\n  = v\n", {}, "Parse error at line 2: Parameter name empty"},
      {"CR LF ends count twice", "[S]\r\na=1\r\nbad\r\n", {{"S/a", "1"}},
       "Parse error at line 5: No '=' sign found"},
      {"a lone CR ends a line too", "a=1\rb=2", {{"/a", "1"}, {"/b", "2"}}, ""},
      {"unterminated MIME block", "[S]\nMimeStart\nx = 1\n", {},
       "Parse error at line 4: Unterminated mime rules section (MimeEnd expected)"},
      {"MIME blocks are raw text",
       "[S]\na=1\nmimestart # note\n[Not]\n; kept\nx\n MIMEEND \nb=2\nMimeStart\nMimeEnd\n",
       {{"S/a", "1"},
        {"S/b", "2"},
        {"_MIME_RULES", "mimestart # note\n[Not]\n; kept\nx\n MIMEEND \nMimeStart\nMimeEnd\n"}},
       ""},
      {"a rule section is one raw text",
       "[Main]\nx=1\n[A.b]  ; c\nk = v\n\n# dropped\n  # kept\n;dropped\nz=2\n[Main]\ny=2\n",
       {{"Main/x", "1"}, {"Main/y", "2"}, {"Rules", "[A.b]  ; c\nk = v\n  # kept\nz=2\n"}}, ""},
      {"rule sections append under one key",
       "[M]\n[a.1]\np\n[A.2]\nq\nk=v\n",
       {{"Rules", "[a.1]\np\n[A.2]\nq\nk=v\n"}}, ""},
      {"rule targets lose one leading slash", "[Slash]\nx\n[Root]\ny\n",
       {{"Target", "[Slash]\nx\n"}, {"/", "[Root]\ny\n"}}, ""},
      {"a repeated key joins its values", "[S]\nk=1\nK = 2\n", {{"S/k", "1,2"}}, ""},
      {"an empty second value leaves the comma", "[S]\nk=1\nk=\n", {{"S/k", "1,"}}, ""},
      {"comments end a plain value", "[S]\nk = a b   # c\nl=x;y\n", {{"S/k", "a b"}, {"S/l", "x"}},
       ""},
      {"quotes keep everything", "[S]\nk = \"a # b ; c\"  # comment\n",
       {{"S/k", "\"a # b ; c\""}}, ""},
      {"an open quote runs to the line end", "[S]\nk=\"abc ", {{"S/k", "\"abc"}}, ""},
      {"a backslash takes the next character", "[S]\nk=a\\#b\\\\c\nq=\"x\\\"y\"\n",
       {{"S/k", "a#b\\c"}, {"S/q", "\"x\"y\""}}, ""},
      {"continuation", "[S]\nk=a \\\n  b\nz=1\n", {{"S/k", "a   b"}, {"S/z", "1"}}, ""},
      {"continuation on the last line", "[S]\nk=a\\", {{"S/k", "a"}}, ""},
      {"equals and comment marks in odd places", "[S]\nn#1 = a=b\n", {{"S/n#1", "a=b"}}, ""},
      {"error keeps what came before", "[S]\na=1\nb\nc=3\n", {{"S/a", "1"}},
       "Parse error at line 3: No '=' sign found"},
  };
  temp_dir_t dir;
  const std::string path = dir / "component.conf";
  for (const file_case_t& c : cases) {
    vx_test::write_file(path, c.text);
    app_config_map_t out;
    const std::string error = error_of([&] { comp_config::parse(path, test_rules(), true, out); });
    EXPECT_EQ(c.error.empty() ? "<no error>" : c.error, error) << c.what;
    EXPECT_EQ(c.expected, out) << c.what;
  }
}

TEST(CompConfig, MimeBlocksOffAreDataLines) {
  temp_dir_t dir;
  vx_test::write_file(dir / "c.conf", "[S]\nMimeStart\n");
  app_config_map_t out;
  EXPECT_EQ("Parse error at line 2: No '=' sign found",
            error_of([&] { comp_config::parse(dir / "c.conf", regex_map_t(), false, out); }));
}

TEST(CompConfig, AddsToWhatIsThereAndLeavesItOnReadFailure) {
  temp_dir_t dir;
  app_config_map_t out{{"S/k", "old"}, {"Other", "x"}};
  vx_test::write_file(dir / "c.conf", "[s]\nK=new\n");
  comp_config::parse(dir / "c.conf", regex_map_t(), true, out);
  EXPECT_EQ((app_config_map_t{{"S/k", "old,new"}, {"Other", "x"}}), out);

  const app_config_map_t before = out;
  const std::string missing = dir / "missing.conf";
  EXPECT_EQ("Failed to read file " + missing + ": No such file or directory",
            error_of([&] { comp_config::parse(missing, regex_map_t(), true, out); }));
  EXPECT_EQ(before, out);
}

}  // namespace comp_config_test
