#include "kern/codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "kern/runnable.h"

namespace codepage_test {

typedef std::basic_string<unsigned short> ucs2_t;

const char* const locale_vars[] = {"LC_MESSAGES", "LC_ALL", "LANG", "LC_COLLATE", "LC_CTYPE"};

// Runs f on a fresh thread, so that it opens its own converters, and drops
// them afterwards.
template <class F>
void on_fresh_thread(F f) {
  std::thread t([&] {
    f();
    kern_n::runnable_t::cleanup_tls();
  });
  t.join();
}

// Sets the locale variables for one test and decides the code page anew;
// restores both afterwards.
class LocalCodepage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      const char* v = getenv(locale_vars[i]);
      had[i] = v != nullptr;
      if (v) saved[i] = v;
      unsetenv(locale_vars[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 5; ++i) {
      if (had[i])
        setenv(locale_vars[i], saved[i].c_str(), 1);
      else
        unsetenv(locale_vars[i]);
    }
    init_local_codepage();
  }
  bool had[5];
  std::string saved[5];
};


TEST(Codepage, DecidedFromTheLocaleVariables) {
  struct {
    const char *messages, *all, *lang, *collate, *ctype, *expect;
  } cases[] = {
      {nullptr, nullptr, "ru_RU.KOI8-R", nullptr, nullptr, "KOI8-R"},
      {"C", "de_DE.ISO-8859-1", "en_US.UTF-8", nullptr, nullptr, "UTF-8"},  // LC_ALL not consulted
      {"", "ru_RU.CP1251", "en_US.UTF-8", nullptr, nullptr, "CP1251"},      // empty LC_MESSAGES: LC_ALL
      {"POSIX", nullptr, "en_US.UTF-8", nullptr, nullptr, "C99"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, "C99"},
      {nullptr, nullptr, "de_DE", nullptr, nullptr, "de_DE"},
      {nullptr, nullptr, "C", "", "en_GB.ISO-8859-15", "ISO-8859-15"},
      {nullptr, nullptr, nullptr, "x.a.b", nullptr, "a.b"},
      {nullptr, nullptr, "C", "C", "C", "C99"},
  };
  for (auto& c : cases)
    EXPECT_EQ(codepage_of_locale(c.messages, c.all, c.lang, c.collate, c.ctype), c.expect) << c.expect;
}

TEST_F(LocalCodepage, Koi8rConvertsBothWays) {
  setenv("LANG", "ru_RU.KOI8-R", 1);
  init_local_codepage();
  EXPECT_EQ(local_codepage(), "KOI8-R");
  on_fresh_thread([] {
    std::string utf8, back;
    local_to_utf8(utf8, "\xf0\xd2\xc9\xd7\xc5\xd4");  // "Привет" in KOI8-R
    EXPECT_EQ(utf8, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82");
    utf8_to_local(back, utf8);
    EXPECT_EQ(back, "\xf0\xd2\xc9\xd7\xc5\xd4");
    // A text that cannot be converted comes back unchanged.
    utf8_to_local(back, "\xe2\x82\xac\xff");
    EXPECT_EQ(back, "\xe2\x82\xac\xff");
    local_to_utf8(back, "");
    EXPECT_EQ(back, "");
    // Each direction keeps one converter for the thread.
    EXPECT_NE(kern_n::runnable_t::get_tls_value("ICONV-Local-2-Utf8"), nullptr);
    EXPECT_NE(kern_n::runnable_t::get_tls_value("ICONV-Utf8-2-Local"), nullptr);
  });
}

TEST_F(LocalCodepage, UnknownCodepageCopiesTexts) {
  setenv("LANG", "de_DE", 1);
  init_local_codepage();
  EXPECT_EQ(local_codepage(), "de_DE");
  on_fresh_thread([] {
    std::string out = "old";
    local_to_utf8(out, "caf\xe9");
    EXPECT_EQ(out, "caf\xe9");
    utf8_to_local(out, "\xd0\x9f");
    EXPECT_EQ(out, "\xd0\x9f");
  });
}

TEST_F(LocalCodepage, CLocalePassesThrough) {
  setenv("LC_MESSAGES", "POSIX", 1);
  init_local_codepage();
  EXPECT_EQ(local_codepage(), "C99");
  on_fresh_thread([] {
    std::string out;
    local_to_utf8(out, "plain \x80 bytes");
    EXPECT_EQ(out, "plain \x80 bytes");
    utf8_to_local(out, "abc");
    EXPECT_EQ(out, "abc");
  });
}

template <class Text>
Text repeated(const Text& unit, std::size_t times) {
  Text all;
  for (std::size_t i = 0; i < times; ++i) all += unit;
  return all;
}

// A converted text is kept as long as its owner (a queued report holds
// several): it must hold about its own length, never the room of a guess at
// its growth, nor the room its string had before.
template <class Text>
::testing::AssertionResult holds_its_length(const Text& t) {
  if (t.capacity() <= t.size() + t.size() / 8 + 16) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << t.size() << " units in a capacity of " << t.capacity();
}

// Each is converted alone and repeated past the converters' working buffer,
// into a string that held a larger text before.
const std::size_t repeats[] = {1, 30000};

TEST_F(LocalCodepage, ConvertedTextsHoldTheirOwnLength) {
  struct {
    const char* lang;
    bool to_utf8;
    std::string in, out;  // out == in: comes back unchanged
  } cases[] = {
      {"ru_RU.CP1251", true, "\xcf\xf0\xe8 ok", "\xd0\x9f\xd1\x80\xd0\xb8 ok"},  // grows by half
      {"ru_RU.CP1251", true, "\x88", "\xe2\x82\xac"},                            // triples
      {"ru_RU.CP1251", true, "a\x98", "a\x98"},                                   // no such character
      {"ru_RU.CP1251", false, "\xe2\x82\xac\xd0\x9f", "\x88\xcf"},                // shrinks
      {"ru_RU.CP1251", false, "\xe6\x97\xa5", "\xe6\x97\xa5"},                    // not in the code page
      {"ru_RU.CP1251", false, "ab\xd0", "ab\xd0"},                                // cut short
      {"ru_RU.KOI8-R", true, "\x80\xf0\xd2", "\xe2\x94\x80\xd0\x9f\xd1\x80"},
      {"ru_RU.KOI8-R", false, "\xe2\x94\x80\xd0\x9f", "\x80\xf0"},
      {"ru_RU.KOI8-R", false, "\xe2\x82\xac\xff", "\xe2\x82\xac\xff"},
      {"en_US.UTF-8", true, "/srv/\xd0\x9f\xe2\x82\xac", "/srv/\xd0\x9f\xe2\x82\xac"},
      {"en_US.UTF-8", true, "x\xff\xfe", "x\xff\xfe"},
      {"en_US.UTF-8", false, "/srv/\xd0\x9f", "/srv/\xd0\x9f"},
      {"en_US.UTF-8", false, "\xc3\x28", "\xc3\x28"},
      {"C", true, "plain \x80 bytes", "plain \x80 bytes"},  // the C locale passes texts through
      {"C", false, "\xd0\x9f\xff", "\xd0\x9f\xff"},
      {"de_DE", true, "caf\xe9", "caf\xe9"},  // no converter: copied
  };
  for (auto& c : cases) {
    setenv("LANG", c.lang, 1);
    init_local_codepage();
    on_fresh_thread([&c] {
      for (std::size_t times : repeats) {
        const std::string in = repeated(c.in, times);
        std::string out(std::max<std::size_t>(in.size() * 4, 1 << 16), 'o');
        if (c.to_utf8)
          local_to_utf8(out, in);
        else
          utf8_to_local(out, in);
        EXPECT_TRUE(out == repeated(c.out, times)) << c.lang << (c.to_utf8 ? " to UTF-8: " : " from UTF-8: ")
                                                    << c.in << " x" << times;
        EXPECT_TRUE(holds_its_length(out)) << c.lang << ": " << c.in << " x" << times;
      }
    });
  }
}

TEST(Codepage, Ucs2TextsHoldTheirOwnLength) {
  struct {
    std::string utf8;
    ucs2_t ucs2;
    bool both_ways;  // false: invalid on the UTF-8 side, rendered as ASCII
  } cases[] = {
      {"abc", {'a', 'b', 'c'}, true},                                  // one unit a byte
      {"a\xd0\x9f\xe2\x82\xac", {'a', 0x041F, 0x20AC}, true},          // a unit for two or three bytes
      {"x\xe9y", {'x', '?', 'y'}, false},                              // a lone byte is no UTF-8
      {"ab\xe2\x82", {'a', 'b', '?', '?'}, false},                     // cut short
  };
  for (auto& c : cases) {
    for (std::size_t times : repeats) {
      const std::string utf8 = repeated(c.utf8, times);
      ucs2_t u(utf8.size() * 4 + 1000, 'u');
      utf8_to_ucs2(u, utf8.data(), utf8.size());
      EXPECT_TRUE(u == repeated(c.ucs2, times)) << c.utf8 << " x" << times;
      EXPECT_TRUE(holds_its_length(u)) << c.utf8 << " x" << times;
      if (!c.both_ways) continue;
      std::string s(utf8.size() * 4 + 1000, 's');
      ucs2_to_utf8(s, u.data(), u.size());
      EXPECT_TRUE(s == utf8) << c.utf8 << " back x" << times;
      EXPECT_TRUE(holds_its_length(s)) << c.utf8 << " x" << times;
    }
  }
  // A lone surrogate is no character: the UCS-2 text comes out as ASCII.
  for (std::size_t times : repeats) {
    const ucs2_t bad = repeated(ucs2_t{'x', 0xD800, 'y'}, times);
    std::string s(bad.size() * 8, 's');
    ucs2_to_utf8(s, bad.data(), bad.size());
    EXPECT_TRUE(s == repeated(std::string("x?y"), times)) << " x" << times;
    EXPECT_TRUE(holds_its_length(s)) << " x" << times;
  }
}

TEST(Codepage, Ucs2) {
  ucs2_t u;
  utf8_to_ucs2(u, "abc", 3);
  EXPECT_EQ(u, (ucs2_t{'a', 'b', 'c'}));
  utf8_to_ucs2(u, "\xe9", 1);  // a lone byte is no UTF-8
  EXPECT_EQ(u, (ucs2_t{'?'}));
  utf8_to_ucs2(u, "a\xd0\x9f\xe2\x82\xac", 6);
  EXPECT_EQ(u, (ucs2_t{'a', 0x041F, 0x20AC}));
  utf8_to_ucs2(u, "", 0);
  EXPECT_TRUE(u.empty());

  std::string s;
  ucs2_t text{'a', 0x041F, 0x20AC};
  ucs2_to_utf8(s, text.data(), text.size());
  EXPECT_EQ(s, "a\xd0\x9f\xe2\x82\xac");
  ucs2_t bad{'x', 0xD800, 'y'};  // a lone surrogate is no character
  ucs2_to_utf8(s, bad.data(), bad.size());
  EXPECT_EQ(s, "x?y");
}

TEST(Codepage, ValidUtf8) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("abc"));
  EXPECT_TRUE(is_valid_utf8("\xd0\x9f\xe2\x82\xac"));
  EXPECT_FALSE(is_valid_utf8("\xc3\x28"));
  EXPECT_FALSE(is_valid_utf8("ab\xe2\x82"));  // cut short
}

}  // namespace codepage_test
