#include "agent/core/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "agent/core/conf_mgr.h"
#include "agent/core/config_getters.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/log_capture.h"

namespace config_test {

using vx_test::temp_dir_t;
typedef std::vector<std::string> values_t;
typedef std::map<std::string, values_t> expected_t;

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

expected_t dump(const config_t& c) {
  expected_t out;
  for (const auto& p : c.params())
    out[std::string(p.first.data(), p.first.size())] =
        values_t(p.second.values.begin(), p.second.values.end());
  return out;
}

// The ini grammar, one row per edge: the text of a file, and either the
// parameters it yields or the error it stops with.
TEST(ConfigParse, GrammarTable) {
  struct row_t {
    const char* name;
    std::string text;
    expected_t params;
    const char* error;  // exact text, or null
  };
  const std::vector<row_t> rows = {
      {"plain value", "[S]\nk = v\n", {{"S/k", {"v"}}}, nullptr},
      {"same key twice, other case: one key, first spelling, values in order",
       "[S]\nKey=a\nKEY=b\n", {{"S/Key", {"a", "b"}}}, nullptr},
      {"nothing after '='", "[S]\nk=\n", {{"S/k", {""}}}, nullptr},
      {"empty element between commas", "[S]\nk=a,,b", {{"S/k", {"a", "", "b"}}}, nullptr},
      {"leading comma", "[S]\nk=,a", {{"S/k", {"", "a"}}}, nullptr},
      {"trailing comma", "[S]\nk=a,", {{"S/k", {"a", ""}}}, nullptr},
      {"blanks after a comma are skipped", "[S]\nk=a,  b", {{"S/k", {"a", "b"}}}, nullptr},
      {"quoted comma and blank, then comment",
       "[S]\nk=\"x, y\"  # note\n", {{"S/k", {"x, y"}}}, nullptr},
      {"quoted comment characters", "[S]\nk=\"a#b;c\"", {{"S/k", {"a#b;c"}}}, nullptr},
      {"single quotes do not group",
       "[S]\nk='a,b'", {{"S/k", {"'a", "b'"}}}, nullptr},
      {"escaped comma", "[S]\nk=a\\,b", {{"S/k", {"a,b"}}}, nullptr},
      {"two backslashes give one", "[S]\nk=a\\\\b", {{"S/k", {"a\\b"}}}, nullptr},
      {"escape inside quotes", "[S]\nk=\"a\\\"b\"", {{"S/k", {"a\"b"}}}, nullptr},
      {"continuation line keeps its leading blanks",
       "[S]\nk=ab\\\n   cd\nm=1\n", {{"S/k", {"ab   cd"}}, {"S/m", {"1"}}}, nullptr},
      {"continuation with CR LF", "[S]\r\nk=ab\\\r\nc\r\n", {{"S/k", {"abc"}}}, nullptr},
      {"backslash on the last line ends the value", "[S]\nk=ab\\", {{"S/k", {"ab"}}}, nullptr},
      {"trailing blanks dropped, inner blanks and tabs kept",
       "[S]\nk=a b\tc  \t\n", {{"S/k", {"a b\tc"}}}, nullptr},
      {"blanks before a comment are dropped", "[S]\nk=a b ;x", {{"S/k", {"a b"}}}, nullptr},
      {"value that is only a comment", "[S]\nk= # c", {{"S/k", {""}}}, nullptr},
      {"two double quotes stay", "[S]\nk=\"\"", {{"S/k", {"\"\""}}}, nullptr},
      {"unclosed quote ends with the line", "[S]\nk=\"ab", {{"S/k", {"\"ab"}}}, nullptr},
      {"quotes stripped per value", "[S]\nk=\"a\",'b'", {{"S/k", {"a", "b"}}}, nullptr},
      {"section with blanks and a comment",
       "[  My Sec  ]  ; c\nk=1", {{"My Sec/k", {"1"}}}, nullptr},
      {"blank section name", "[ ]\nk=1", {{"/k", {"1"}}}, nullptr},
      {"key before any section", "k=1", {{"/k", {"1"}}}, nullptr},
      {"name keeps '#', ';' and quotes", "[S]\n\"a;b\" = 1", {{"S/\"a;b\"", {"1"}}}, nullptr},
      {"comment and blank lines", "# c\n; d\n\n   \n[S]\nk=1", {{"S/k", {"1"}}}, nullptr},
      {"empty brackets are no section", "[]\nk=1", {}, "Parse error at line 1: No '=' sign found"},
      {"line starting with '='", "[S]\n= 1", {}, "Parse error at line 2: Parameter name empty"},
      {"blank name", "[S]\n  \t= 1", {}, "Parse error at line 2: Parameter name empty"},
      {"no '=' at all", "[S]\nfoo", {}, "Parse error at line 2: No '=' sign found"},
      {"blank lines do not count", "a=1\n\n\n\nbad\n", {}, "Parse error at line 2: No '=' sign found"},
      {"a leading line break is an empty first line",
       "\nbad", {}, "Parse error at line 2: No '=' sign found"},
      {"a continuation line counts", "k=a\\\nb\nbad", {}, "Parse error at line 3: No '=' sign found"},
      {"a section name left open", "[S]\nk=1\n[Server  # c\nx=1", {},
       "Parse error at line 3: No ']' closing the section name"},
  };
  for (const row_t& r : rows) {
    SCOPED_TRACE(r.name);
    config_t c;
    if (r.error) {
      try {
        c.parse_text(r.text, "f.conf");
        ADD_FAILURE() << "no error";
      } catch (const parse_error& e) {
        EXPECT_EQ(r.error, std::string(e.what()));
      }
    } else {
      ASSERT_NO_THROW(c.parse_text(r.text, "f.conf"));
      EXPECT_EQ(r.params, dump(c));
    }
  }
}

TEST(ConfigParse, LinesBeforeAnErrorStayAndFileIsTheSource) {
  temp_dir_t dir;
  const std::string path = dir / "a.conf";
  write_text(path, "[Agent]\nPidFile=/x\nbad line\n");
  config_t c;
  // A file's error names the file, with the line and the cause.
  try {
    c.parse_file(path);
    ADD_FAILURE() << "no error";
  } catch (const parse_error& e) {
    EXPECT_EQ("in " + path + ": Parse error at line 3: No '=' sign found", std::string(e.what()));
    EXPECT_EQ(3u, e.line());
  }
  EXPECT_EQ("/x", c.get("agent/pidfile").values.front());
  EXPECT_EQ(path, c.get("Agent/PidFile").source);
  try {
    c.parse_file(dir / "missing.conf");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to read file " + (dir / "missing.conf") + ": No such file or directory", e.what());
  }
}

// A FIFO or a device as the configuration is refused at once.
TEST(ConfigParse, FifoOrDeviceIsRefused) {
  temp_dir_t dir;
  const std::string fifo = dir / "fifo.conf";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::string& odd : {fifo, std::string("/dev/zero")}) {
    config_t c;
    EXPECT_EQ("not a regular file: " + odd, vx_test::error_of([&] { c.parse_file(odd); }));
  }
}

TEST(ConfigModel, SetSplitsAtCommaRuns) {
  struct {
    const char* text;
    values_t values;
  } rows[] = {
      {"a,,b", {"a", "b"}},
      {",a", {"", "a"}},
      {"a,", {"a", ""}},
      {"", {""}},
      {" a, \"b\"", {" a", " \"b\""}},
  };
  for (const auto& r : rows) {
    config_t c;
    c.set("S/k", "command line", r.text);
    const auto& p = c.get("s/K");
    EXPECT_EQ(r.values, values_t(p.values.begin(), p.values.end())) << r.text;
    EXPECT_EQ("command line", p.source);
  }
}

TEST(ConfigModel, LookupErrorsAndTexts) {
  config_t c;
  c.parse_text("[Agent]\nPidFile=/x\n", "a.conf");
  try {
    c.get("Agent/Nope");
    FAIL();
  } catch (const config_t::param_not_found& e) {
    EXPECT_STREQ("Parameter not found: Agent/Nope", e.what());
  }
  EXPECT_EQ("in a.conf at parameter \"agent/pidfile\": bad", c.error_text("bad", "agent/pidfile"));
  EXPECT_EQ(" at parameter \"X/y\": bad", c.error_text("bad", "X/y"));
  EXPECT_EQ(": bad", c.error_text("bad", ""));
  try {
    c.throw_error("bad", "Agent/PidFile");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("in a.conf at parameter \"Agent/PidFile\": bad", e.what());
  }
  std::vector<std::string> warnings;
  c.warn("lost");  // no handler: nothing happens
  c.set_warning_handler([&](const std::string& t) { warnings.push_back(t); });
  c.warn_default("7", "msg");
  EXPECT_EQ(std::vector<std::string>{"msg. Default value (7) used."}, warnings);
}

TEST(ConfigModel, ToBool) {
  config_t c;
  for (const char* t : {"YES", "y", "True", "1"}) EXPECT_TRUE(c.to_bool(t, "k")) << t;
  for (const char* t : {"N", "no", "FALSE", "0"}) EXPECT_FALSE(c.to_bool(t, "k")) << t;
  for (const char* t : {" yes", "On", "2", ""}) {
    try {
      c.to_bool(t, "S/k");
      ADD_FAILURE() << t;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(" at parameter \"S/k\": Cannot construct boolean value from\"") + t + "\"",
                e.what());
    }
  }
  // A value is shown escaped: a NUL does not end the text, no control or
  // other byte outside printable ASCII is shown as it is.
  try {
    c.to_bool(std::string("y\0es\x1B[2J\xC3\xA9", 10), "S/k");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(" at parameter \"S/k\": Cannot construct boolean value from\"y%00es%1B[2J%C3%A9\"", e.what());
  }
}

// Runs a getter on a parsed text and returns the warnings it gave.
struct getter_fixture_t {
  explicit getter_fixture_t(const std::string& text) {
    c.parse_text(text, "g.conf");
    c.set_warning_handler([this](const std::string& t) { warnings.push_back(t); });
  }
  config_t c;
  std::vector<std::string> warnings;
};

// Every value that is not plain digits within the bounds is refused with the
// file and the parameter named, and the default kept: nothing wraps modulo
// 2^32 into a value the bounds then pass or report as another number.
TEST(ConfigGetters, Numbers) {
  const std::string at = "in g.conf at parameter \"S/n\": ";
  // A value that is not plain digits: what it is and what is wanted.
  auto bad = [&](const std::string& shown) {
    return at + "Value \"" + shown + "\" is not a number, an unsigned number is expected";
  };
  const std::string used = ". Default value (2193) used.";
  struct {
    std::string value;  // the text after "n=", as the file holds it
    d_uint32_t expected;
    std::string warning;  // empty: none
  } rows[] = {
      {"15", 15, ""},
      {"0010", 10, ""},
      {"1", 1, ""},
      {"65535", 65535, ""},
      {"-1", 2193, at + "Value \"-1\" has a sign, an unsigned number is expected" + used},
      {"-8388608", 2193, at + "Value \"-8388608\" has a sign, an unsigned number is expected" + used},
      {"-0", 2193, at + "Value \"-0\" has a sign, an unsigned number is expected" + used},
      {"+007", 2193, at + "Value \"+007\" has a sign, an unsigned number is expected" + used},
      {"0", 2193, at + "Value \"0\" out of range" + used},
      {"000", 2193, at + "Value \"0\" out of range" + used},
      {"65536", 2193, at + "Value \"65536\" out of range" + used},
      {"4294967295", 2193, at + "Value \"4294967295\" out of range" + used},
      {"4294967296", 2193, at + "Value \"4294967296\" out of range" + used},
      {"4294967297", 2193, at + "Value \"4294967297\" out of range" + used},
      {"18446744073709551617", 2193, at + "Value \"18446744073709551617\" out of range" + used},
      {std::string(40, '9'), 2193, at + "Value \"" + std::string(32, '9') + "...\" out of range" + used},
      {"", 2193, bad("") + used},
      {"abc", 2193, bad("abc") + used},
      {"16M", 2193, bad("16M") + used},
      {"10s", 2193, bad("10s") + used},
      {"1.5", 2193, bad("1.5") + used},
      {"1e20", 2193, bad("1e20") + used},
      {"0x10", 2193, bad("0x10") + used},
      {"\" 5\"", 2193, bad(" 5") + used},
      {"5\n[S]\nn=5", 2193, at + "Multiple values are not allowed" + used},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    for (absent_key_t absent : {absent_key_t::warn, absent_key_t::quiet}) {
      getter_fixture_t f("[S]\nn=" + r.value + "\n");
      EXPECT_EQ(r.expected, get_bounded_uint(f.c, "S/n", 2193, 1, 65535, absent));
      EXPECT_EQ(r.warning.empty() ? std::vector<std::string>() : std::vector<std::string>{r.warning}, f.warnings);
    }
  }
  // An absent key: a warning naming it, or the default without a word.
  getter_fixture_t f("");
  EXPECT_EQ(2193u, get_bounded_uint(f.c, "S/n", 2193, 1, 65535, absent_key_t::quiet));
  EXPECT_TRUE(f.warnings.empty());
  EXPECT_EQ(2193u, get_bounded_uint(f.c, "S/n", 2193, 1, 65535, absent_key_t::warn));
  EXPECT_EQ(std::vector<std::string>{"Parameter not found: S/n. Default value (2193) used."}, f.warnings);
  // The whole 32-bit range is reachable at its edges.
  getter_fixture_t top("[S]\nn=4294967295\n");
  EXPECT_EQ(4294967295u, get_bounded_uint(top.c, "S/n", 1, 1, 4294967295u, absent_key_t::warn));
  EXPECT_TRUE(top.warnings.empty());
}

TEST(ConfigGetters, BooleansTextsAndLists) {
  for (const char* t : {"Yes", "TRUE", "y", "1"}) {
    getter_fixture_t f(std::string("[S]\nb=") + t);
    bool v = false;
    get_with_default(f.c, "S/b", v, false);
    EXPECT_TRUE(v) << t;
    EXPECT_TRUE(f.warnings.empty());
  }
  {
    getter_fixture_t f("[S]\nb=on");
    bool v = false;
    get_with_default(f.c, "S/b", v, true);
    EXPECT_TRUE(v);
    EXPECT_EQ(std::vector<std::string>{"in g.conf at parameter \"S/b\": Cannot construct boolean value from\"on\". Default value (1) used."},
              f.warnings);
  }
  {
    getter_fixture_t f("[S]\nb=2");
    bool v = true;
    get_with_default(f.c, "S/b", v, false);
    EXPECT_FALSE(v);
    ASSERT_EQ(1u, f.warnings.size());
    EXPECT_NE(std::string::npos, f.warnings[0].find(". Default value (0) used."));
  }
  {
    getter_fixture_t f("[S]\nt=a,b");
    std::string v;
    get_with_default(f.c, "S/t", v, "def");
    EXPECT_EQ("def", v);
    EXPECT_EQ(std::vector<std::string>{"in g.conf at parameter \"S/t\": Multiple values are not allowed. Default value (def) used."},
              f.warnings);
    get_with_default(f.c, "S/none", v, "d2");
    EXPECT_EQ("d2", v);
    EXPECT_EQ("Parameter not found: S/none. Default value (d2) used.", f.warnings.back());
  }
  {
    getter_fixture_t f("[S]\nl=a\nl=b, c\n");
    std::list<std::string> v;
    get_with_default(f.c, "S/l", v, "x");
    EXPECT_EQ((std::list<std::string>{"a", "b", "c"}), v);
    get_with_default(f.c, "S/missing", v, "x");
    EXPECT_EQ(std::list<std::string>{"x"}, v);
    EXPECT_EQ(std::vector<std::string>{"Parameter not found: S/missing. Default value (x) used."},
              f.warnings);
  }
}

TEST(ConfigGetters, Tribool) {
  getter_fixture_t f("[S]\na=Possible\nb=YES\nc=no\nd=maybe\ne=\n");
  EXPECT_TRUE(boost::indeterminate(config_t::get_tribool(f.c, "S/a", true)));
  EXPECT_TRUE(bool(config_t::get_tribool(f.c, "S/b", false)));
  EXPECT_TRUE(bool(!config_t::get_tribool(f.c, "S/c", true)));
  EXPECT_TRUE(f.warnings.empty());
  EXPECT_TRUE(bool(config_t::get_tribool(f.c, "S/d", true)));
  EXPECT_TRUE(bool(!config_t::get_tribool(f.c, "S/e", false)));
  EXPECT_EQ((std::vector<std::string>{
                "in g.conf at parameter \"S/d\": Cannot construct tribool value from\"maybe\". Default value (1) used.",
                "in g.conf at parameter \"S/e\": Cannot construct tribool value from\"\". Default value (0) used."}),
            f.warnings);
}

TEST(ConfigGetters, StrictSingle) {
  getter_fixture_t f("[S]\nm=a,b\n");
  EXPECT_THROW(config_t::get_single(f.c, "S/x"), config_t::param_not_found);
  try {
    config_t::get_single(f.c, "S/m");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("in g.conf at parameter \"S/m\": Multiple values are not allowed", e.what());
  }
}

TEST(ConfigGetters, Url) {
  struct {
    const char* value;
    const char* host;
    const char* path;
    bool ok;
    const char* shown = nullptr;  // in the error, when not the value itself
  } rows[] = {
      {"ks.example:8080/upd/x", "ks.example:8080", "/upd/x", true},
      {"http://h/p", "h", "/p", true},
      {"HtTp://h", "h", "", true},
      {"ftp://h/p", "", "", false},
      {"http:///p", "", "", false},
      {"/p", "", "", false},
      // The user part of a URL stays out of the error.
      {"https://admin:S3cr3tPW@stats.example/up", "", "", false, "https://***@stats.example/up"},
      {"ftp://admin:p@ss@h/p@q", "", "", false, "ftp://***@q"},
      {"https://admin:S3cr/3tPW@stats.example/up", "", "", false, "https://***@stats.example/up"},
      {"https://admin:S3cr\\#3tPW@stats.example/up", "", "", false, "https://***@stats.example/up"},
      {"https://admin:S3cr#3tPW@stats.example/up", "", "", false, "https://***"},
      {"http://admin:S3cr3tPW@stats.example/up", "admin:S3cr3tPW@stats.example", "/up", true},
  };
  for (const auto& r : rows) {
    getter_fixture_t f(std::string("[S]\nu=") + r.value);
    std::string host = "?", path = "?";
    if (r.ok) {
      config_t::get_url(f.c, "S/u", "", host, path);
      EXPECT_EQ(r.host, host) << r.value;
      EXPECT_EQ(r.path, path) << r.value;
    } else {
      try {
        config_t::get_url(f.c, "S/u", "", host, path);
        ADD_FAILURE() << r.value;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string("cannot parse url \"") + (r.shown ? r.shown : r.value) + "\" at parameter \"S/u\"",
                  e.what());
      }
    }
  }
  getter_fixture_t f("");
  std::string host = "?", path = "?";
  config_t::get_url(f.c, "S/u", "", host, path);  // missing, empty default
  EXPECT_EQ("", host);
  EXPECT_EQ("", path);
  EXPECT_EQ(std::vector<std::string>{"Parameter not found: S/u. Default value () used."}, f.warnings);
  EXPECT_THROW(config_t::get_url(f.c, "S/u", "gopher://x/", host, path), std::runtime_error);
}

TEST(ConfMgr, OverridesSurviveReloadAndFailedReloadKeepsOldValues) {
  vx_test::started_root_capture_t capture;
  temp_dir_t dir;
  const std::string path = dir / "agent.conf";
  write_text(path, "[Server]\nAddress=local:/a\nAddress=local:/b\n[Agent]\nLevel=1\n");
  std::unique_ptr<conf_mgr_t> mgr = create_conf_mgr();
  mgr->set_path(path);
  mgr->reload();
  config_t& cfg = mgr->config();
  mgr->set_override("Server/Address", "command line", "local:/cmd");
  mgr->set_override("Agent/PidFile", "command line", "/p1,/p2");
  EXPECT_EQ(std::list<std::string>{"local:/cmd"}, cfg.get("server/address").values);
  EXPECT_EQ("command line", cfg.get("Server/Address").source);

  write_text(path, "[Server]\nAddress=local:/c\n[Agent]\nLevel=2\n");
  mgr->reload();
  EXPECT_EQ(&cfg, &mgr->config());
  EXPECT_EQ(std::list<std::string>{"local:/cmd"}, cfg.get("Server/Address").values);
  EXPECT_EQ("2", cfg.get("Agent/Level").values.front());
  EXPECT_EQ(path, cfg.get("Agent/Level").source);

  // A comma in an override gives several values: a single-value getter warns
  // through the manager's handler, at WARNING.
  std::string pid;
  get_with_default(cfg, "Agent/PidFile", pid, "/def");
  EXPECT_EQ("/def", pid);
  EXPECT_TRUE(capture->has(
      LL_WARNING,
      "in command line at parameter \"Agent/PidFile\": Multiple values are not allowed. Default value (/def) used."));

  write_text(path, "[Agent]\nLevel=3\nbroken\n");
  EXPECT_THROW(mgr->reload(), parse_error);
  EXPECT_EQ("2", cfg.get("Agent/Level").values.front());
  boost::filesystem::remove(path);
  try {
    mgr->reload();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to read file " + path + ": No such file or directory", e.what());
  }
  EXPECT_EQ("2", cfg.get("Agent/Level").values.front());
  EXPECT_EQ(std::list<std::string>{"local:/cmd"}, cfg.get("Server/Address").values);
}

TEST(ConfMgr, CommonConfigManagerRereadsItsFile) {
  temp_dir_t dir;
  const std::string path = dir / "common.ini";
  write_text(path, "[Updater]\nSection=A\n");
  core_test::fake_agent_t agent;
  boost::intrusive_ptr<common_config_mgr_t> mgr(create_common_config_mgr(agent, path));
  EXPECT_STREQ("Common config manager", mgr->name());
  config_t agent_cfg;
  mgr->configure(agent_cfg);
  mgr->started = true;
  EXPECT_EQ("A", mgr->config().get("updater/section").values.front());
  write_text(path, "[Updater]\nSection=B\n");
  mgr->configure(agent_cfg);
  EXPECT_EQ("B", mgr->config().get("Updater/Section").values.front());
  boost::filesystem::remove(path);
  try {
    mgr->configure(agent_cfg);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Failed to read file " + path + ": No such file or directory", e.what());
  }
  EXPECT_EQ("B", mgr->config().get("Updater/Section").values.front());
}

}  // namespace config_test
