/*
 * Checks app_config_t, a map from parameter names to values that ignores the case of keys but
 * keeps their stored spelling. The tests cover lookup, merging and comparing of configurations,
 * the text archive they travel in, and the masking of secret values in logs. Since comparison
 * hides differences in key spelling, many expectations go through spelled(), which turns a
 * configuration into plain text.
 */
#include "agent/core/app_config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include "agent/core/app_config_serialization.h"
#include "agent/core/secret_keys.h"
#include "tests/agent/core/core_fakes.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

namespace app_config_test {

using vx_test::error_of;
using log_capture_t = vx_test::started_root_capture_t;

// Entries with the keys spelled as stored.
std::string spelled(const app_config_t& c) {
  std::string out;
  // Going through std::string makes the later comparison sensitive to case. c_str() also ends the
  // key at a NUL byte, so a longer key would look cut here.
  for (const auto& e : c) out += std::string(e.first.c_str()) + "=" + e.second + ";";
  return out;
}

TEST(AppConfig, FindIgnoresCaseAndTellsAbsentFromEmpty) {
  app_config_t c;
  c["Sec/Key"] = "v";
  // An empty value still counts as present; only a missing key gives a result without a value.
  c["Sec/Empty"] = "";
  EXPECT_EQ("v", c.find("SEC/key").value());
  EXPECT_EQ("", c.find("sec/empty").value());
  EXPECT_FALSE(c.find("Sec/Missing").has_value());
}

// The expected text is in the format of spelled().
struct diff_case_t {
  app_config_t old_config, new_config;
  std::string expected;
};

TEST(AppConfig, DiffTable) {
  // A diff holds new and changed entries with their new value, and removed ones with an empty
  // value. In the first case x is unchanged despite the other case, y is gone and gives "y=", and
  // z is new and gives "z=3".
  const std::vector<diff_case_t> cases = {
      {{{{"x", "1"}, {"y", "2"}}}, {{{"X", "1"}, {"z", "3"}}}, "y=;z=3;"},
      {{{{"x", "1"}}}, {{{"x", "2"}}}, "x=2;"},
      // A value differing only in case is another value.
      {{{{"x", "a"}}}, {{{"x", "A"}}}, "x=A;"},
      {{{{"x", "1"}, {"y", "2"}}}, {{{"Y", "2"}, {"X", "1"}}}, ""},
      {{}, {{{"a", "1"}, {"b", ""}}}, "a=1;b=;"},
      {{{{"a", "1"}, {"b", "2"}}}, {}, "a=;b=;"},
  };
  for (const diff_case_t& c : cases)
    EXPECT_EQ(c.expected, spelled(app_config_t::diff(c.old_config, c.new_config)))
        << c.old_config.to_text() << "->" << c.new_config.to_text();
}

TEST(AppConfig, UpdateTakesKnownKeysAndLeavesTheRest) {
  app_config_t c{{{"X", "0"}}};
  app_config_t incoming{{{"x", "1"}, {"w", "2"}}};
  // Known keys are moved out of the incoming configuration and only unknown ones remain in it. The
  // result tells whether a value changed: the second call returns false, yet still removes "x".
  EXPECT_TRUE(c.update(incoming));
  EXPECT_EQ("X=1;", spelled(c));
  EXPECT_EQ("w=2;", spelled(incoming));

  app_config_t again{{{"x", "1"}, {"w", "2"}}};
  EXPECT_FALSE(c.update(again));
  EXPECT_EQ("X=1;", spelled(c));
  EXPECT_EQ("w=2;", spelled(again));
}

TEST(AppConfig, AssignReplacesAndAssignUniqueRefusesRepeats) {
  app_config_t c{{{"Sec/A", "1"}, {"Sec/C", "3"}}};
  // "SEC/a" overwrites the value under the existing spelling "Sec/A", B is added, and C stays
  // although it is not in the new map.
  c.assign(app_config_map_t{{"SEC/a", "new"}, {"Sec/B", "2"}});
  EXPECT_EQ("Sec/A=new;Sec/B=2;Sec/C=3;", spelled(c));

  app_config_t u{{{"X", "0"}}};
  EXPECT_EQ("repeating parameter \"x\"",
            error_of([&] { u.assign_unique(app_config_map_t{{"a", "1"}, {"x", "2"}, {"z", "3"}}); }));
  // Taken before the repeat: "a"; not after it: "z"; "X" keeps its value.
  EXPECT_EQ("a=1;X=0;", spelled(u));
  EXPECT_THROW(u.assign_unique(app_config_map_t{{"X", "9"}}), std::logic_error);
}

TEST(AppConfig, EqualityCopyAndText) {
  const app_config_t a{{{"Sec/Key", "v"}, {"b", ""}}};
  EXPECT_TRUE(a == (app_config_t{{{"SEC/KEY", "v"}, {"B", ""}}}));
  EXPECT_FALSE(a == (app_config_t{{{"Sec/Key", "V"}, {"b", ""}}}));
  EXPECT_FALSE(a == (app_config_t{{{"Sec/Key", "v"}}}));
  // Ordering ignores case too, so "b" comes before "Sec/Key"; by byte value the capital S would be
  // first.
  EXPECT_EQ("b = \nSec/Key = v\n", a.to_text());

  // The target is an ordinary map that distinguishes case, so only the exact spelling "Sec/Key" is
  // overwritten.
  std::map<std::string, std::string> plain{{"sec/key", "other"}, {"Sec/Key", "old"}};
  a.copy_to(plain);
  EXPECT_EQ((std::map<std::string, std::string>{{"sec/key", "other"}, {"Sec/Key", "v"}, {"b", ""}}),
            plain);
}

std::string archived(const app_config_t& c) {
  std::ostringstream out;
  {
    // The archive writes its final line end when it is destroyed, so the inner scope must close
    // before the text is taken.
    boost::archive::text_oarchive ar(out);
    ar << c;
  }
  return out.str();
}

app_config_t restored(const std::string& text) {
  std::istringstream in(text);
  boost::archive::text_iarchive ar(in);
  app_config_t c;
  ar >> c;
  return c;
}

TEST(AppConfig, TextArchiveLayout) {
  const app_config_t c{{{"Sec/Key", "v 1"}, {"a/b", ""}}};
  const std::string text = archived(c);
  // Strings are stored with their length in front, as in "3 v 1", which is why a value may contain
  // blanks and an empty one is just 0.
  EXPECT_EQ(
      "22 serialization::archive 18 0 0 0 0 2 0 0 0 0 0 3 a/b 0  7 Sec/Key 3 v 1\n", text);
  const app_config_t back = restored(text);
  EXPECT_EQ("a/b=;Sec/Key=v 1;", spelled(back));

  EXPECT_TRUE(restored(archived(app_config_t())).empty());

  // A key holding a NUL byte travels up to that byte.
  app_config_t with_nul;
  with_nul[ci_string("ab\0cd", 5)] = "v";
  const app_config_t cut = restored(archived(with_nul));
  ASSERT_EQ(1u, cut.size());
  // The size is checked separately because spelled() would show "ab" for an uncut key as well.
  EXPECT_EQ(2u, cut.begin()->first.size());
  EXPECT_EQ("ab=v;", spelled(cut));
}

TEST(AppConfig, SecretKeys) {
  // Only the part after the last slash decides: "Pass/Address" is shown, "a/b/Key" is hidden. The
  // telling word may sit inside a longer one, as in "KeyFile" or "Bypass".
  const struct {
    const char* key;
    bool secret;
  } cases[] = {
      {"Server/Password", true}, {"Db/PWD", true},         {"x/ClientSecret", true},
      {"Api/AuthToken", true},   {"Tls/PrivateKey", true}, {"KeyFile", true},
      {"Server/Address", false}, {"Pass/Address", false},  {"", false},
      {"Sec/Bypass", true},      {"Token/Name", false},    {"a/b/Key", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.secret, is_secret_key(c.key)) << c.key;
    EXPECT_EQ(c.secret ? "***" : "value", value_for_display(c.key, "value")) << c.key;
  }
}

TEST(AppConfig, DumpMasksSecretValues) {
  log_capture_t capture;
  const app_config_t c{{{"Main/Password", "hunter2"}, {"Main/Host", "mx"}, {"_MIME_RULES", "r"}}};
  c.dump();
  // "_MIME_RULES" comes first because keys are ordered as if in lower case, where the underscore
  // sorts before "m".
  const std::vector<std::pair<int, std::string> > expected = {
      {LL_DEBUG2, "app_config_t:"},
      {LL_DEBUG2, "_MIME_RULES --> r"},
      {LL_DEBUG2, "Main/Host --> mx"},
      {LL_DEBUG2, "Main/Password --> ***"},
  };
  EXPECT_EQ(expected, capture->messages());
  EXPECT_FALSE(capture->any_contains("hunter2"));

  // What a client stored is shown escaped and cut.
  capture->clear();
  // The escape byte becomes three characters, so the value grows to 3003; 1024 are shown and 1979
  // are left out.
  const app_config_t sent{{{"Main/Note\nX", std::string(3000, 'v') + "\x1b"}}};
  sent.dump();
  ASSERT_EQ(2u, capture->messages().size());
  // The note counts the escaped bytes left out: the escape byte as three.
  EXPECT_EQ("Main/Note%0AX --> " + std::string(1024, 'v') + "...(1979 bytes more)", capture->messages()[1].second);

  // Nothing at all below DEBUG2.
  log_capture_t quiet;
  quiet->set_level(LL_DEBUG1);
  c.dump();
  EXPECT_TRUE(quiet->messages().empty());
}

}  // namespace app_config_test
