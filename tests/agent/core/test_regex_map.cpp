/*
 * Checks the wildcard map in two ways: against hand-written cases and against an independent
 * matcher run in Python. A lookup tries the patterns in byte order of their keys and takes the
 * target of the first that matches the whole name, so the tests pin order as well as matching. The
 * random test sends its pattern and name pairs to the script in one run, then works out from the
 * flat list of answers which entry each lookup should pick.
 */
#include "agent/core/regex_map.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace regex_map_test {

struct lookup_case_t {
  std::vector<std::pair<std::string, std::string> > entries;
  std::string name;
  bool found;
  std::string target;  // "unchanged" when nothing matches
};

TEST(RegexMap, LookupTable) {
  const std::vector<lookup_case_t> cases = {
      // The first match in byte order wins: uppercase sorts first.
      {{{"a*", "lower"}, {"A*", "upper"}}, "abc", true, "upper"},
      // A lone "*" shadows every pattern that sorts after it.
      {{{"*", "all"}, {"maild", "exact"}, {"m*", "m"}}, "maild", true, "all"},
      // But not a pattern that sorts before it.
      {{{"*", "all"}, {"!x", "bang"}}, "!X", true, "bang"},
      // Whole names only, letter case ignored.
      {{{"Main", "t"}}, "MAIN", true, "t"},
      {{{"Main", "t"}}, "Mains", false, "unchanged"},
      {{{"Main", "t"}}, "xMain", false, "unchanged"},
      {{{"a?c", "t"}}, "abc", true, "t"},
      {{{"a?c", "t"}}, "ac", false, "unchanged"},
      // Regular-expression characters are literal.
      {{{"a.c", "t"}}, "abc", false, "unchanged"},
      {{{"a.c", "t"}}, "A.C", true, "t"},
      {{{"a+b", "t"}}, "aab", false, "unchanged"},
      {{{"(x|y)", "t"}}, "(X|Y)", true, "t"},
      {{{"^$\\", "t"}}, "^$\\", true, "t"},
      {{{"sec tion", "t"}}, "sec tion", true, "t"},
      // "]", "}" and a bracket pair are literal too.
      {{{"a]", "t"}}, "a]", true, "t"},
      {{{"a}", "t"}}, "A}", true, "t"},
      {{{"x{2}", "t"}}, "xx", false, "unchanged"},
      {{{"x{2}", "t"}}, "x{2}", true, "t"},
      {{{"[x]", "t"}}, "x", false, "unchanged"},
      {{{"[x]", "t"}}, "[X]", true, "t"},
      // An empty map matches nothing.
      {{}, "anything", false, "unchanged"},
      {{}, "", false, "unchanged"},
  };
  for (const lookup_case_t& c : cases) {
    regex_map_t map;
    for (const auto& e : c.entries) map.set(e.first, e.second);
    // Preset so that a lookup which writes to the target without a match shows up: on a miss the
    // caller's value must stay.
    std::string target = "unchanged";
    EXPECT_EQ(c.found, map.lookup(c.name, target)) << c.name;
    EXPECT_EQ(c.target, target) << c.name;
    EXPECT_EQ(c.found, map.matches(c.name)) << c.name;
  }
}

TEST(RegexMap, SetTextAndValues) {
  regex_map_t map;
  EXPECT_EQ("", map.to_text());
  map.set("q", "u");
  map.set("p", "x");
  map.set("p", "t");  // replaces
  // Lookup ignores letter case but keys do not: "P" and "p" stay two entries, and "P" (0x50) sorts
  // before "p" (0x70) whatever the order of the calls.
  map.set("P", "upper");
  EXPECT_EQ("P ---> upper; p ---> t; q ---> u", map.to_text());
  EXPECT_TRUE(map.contains_value("t"));
  EXPECT_FALSE(map.contains_value("x"));
  EXPECT_FALSE(map.contains_value("T"));  // targets compare byte for byte

  regex_map_t two;
  two.set("p", "t");
  two.set("q", "u");
  EXPECT_EQ("p ---> t; q ---> u", two.to_text());
}

// Matches of pattern against name from Python's fnmatch, one per pair.
std::vector<int> oracle_matches(const std::vector<std::pair<std::string, std::string> >& pairs) {
  std::string input;
  // Tab and newline can part the fields because the generated alphabets hold neither; an empty
  // pattern or name still gets its line.
  for (const auto& p : pairs) input += p.first + "\t" + p.second + "\n";
  std::string text, err;
  vx_test::run_program({"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/agent/core/wildcard_ref.py"}, text, err, input);
  std::vector<int> out;
  std::istringstream in(text);
  for (int v; in >> v;) out.push_back(v);
  return out;
}

TEST(RegexMap, AgreesWithFnmatchOracle) {
  // A fixed seed with plain remainders, not the library's distributions, whose results vary
  // between implementations, gives the same cases on every run.
  std::mt19937 rng(20261214);
  auto random_text = [&rng](const std::string& alphabet, int max_len) {
    std::string s;
    const int len = static_cast<int>(rng() % (max_len + 1));
    for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };

  std::vector<regex_map_t> maps(40);
  std::vector<std::string> names;
  for (regex_map_t& map : maps)
    for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i)
      map.set(random_text("abAB*?", 5), "t" + std::to_string(i));
  for (int i = 0; i < 60; ++i) names.push_back(random_text("abAB", 6));

  std::vector<std::pair<std::string, std::string> > pairs;
  for (const regex_map_t& map : maps)
    for (const auto& entry : map)
      for (const std::string& name : names) pairs.emplace_back(entry.first, name);
  // A script that fails early leaves a shorter list, which the size check stops before the
  // indexing below can run past the end.
  const std::vector<int> matches = oracle_matches(pairs);
  ASSERT_EQ(pairs.size(), matches.size());

  std::size_t k = 0, matched = 0;
  for (const regex_map_t& map : maps) {
    const std::size_t base = k;
    for (std::size_t n = 0; n < names.size(); ++n) {
      // The oracle's first matching pattern in key order.
      std::string expected = "none";
      std::size_t e = 0;
      for (const auto& entry : map) {
        // Answers lie map by map, entry by entry, name by name: with 60 names, entry 2 and name 5
        // of a map sit at base + 2 * 60 + 5 = base + 125.
        if (matches[base + e * names.size() + n]) {
          expected = entry.second;
          break;
        }
        ++e;
      }
      std::string got = "none";
      map.lookup(names[n], got);
      EXPECT_EQ(expected, got) << map.to_text() << " / " << names[n];
      if (expected != "none") ++matched;
    }
    // Advance by the map's real size: random patterns can repeat and replace one another, so a map
    // may hold fewer entries than were set.
    k += map.size() * names.size();
  }
  // The generated cases exercise both outcomes.
  EXPECT_GT(matched, 100u);
  EXPECT_LT(matched, maps.size() * names.size());
}

}  // namespace regex_map_test
