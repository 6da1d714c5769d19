#include "kern/url.h"

#include <gtest/gtest.h>

#include <string>

namespace url_test {

// An expected resource keeps its leading slash and a query its "?", but a lone slash counts as an
// empty resource. Without a slash the whole text is the server, even with a "?" in it.
struct split_case_t {
  const char* text;
  const char* server;
  const char* resource;
  const char* query;
};

}  // namespace url_test

TEST(Url, SplitsServerResourceAndQuery) {
  const url_test::split_case_t cases[] = {
      {"HTTP://Mirror:8080/a/b.bin?x=1", "Mirror:8080", "/a/b.bin", "?x=1"},
      {"hTtP://host/", "host", "", ""},
      {"mirror?x=1", "mirror?x=1", "", ""},
      {"host/", "host", "", ""},
      {"host/?q", "host", "", "?q"},
      {"host/a?b?c", "host", "/a", "?b?c"},
      {"http://", "", "", ""},
      {"", "", "", ""},
      {"https://host/a", "https:", "//host/a", ""},  // only the plain scheme is known
  };
  for (const auto& c : cases) {
    net_n::url_t u{lstr_t(c.text)};
    EXPECT_EQ(u.url().str(), c.text);
    EXPECT_EQ(u.server().str(), c.server) << c.text;
    EXPECT_EQ(u.resource().str(), c.resource) << c.text;
    EXPECT_EQ(u.resource_args().str(), c.query) << c.text;
  }
}

TEST(Url, TwoTextFormJoinsWithOneSlash) {
  net_n::url_t a(lstr_t("mirror"), lstr_t("files/a"));
  EXPECT_EQ(a.url().str(), "mirror/files/a");
  EXPECT_EQ(a.resource().str(), "/files/a");
  net_n::url_t b(lstr_t("http://main"), lstr_t("/files/a.bin?k=1"));
  EXPECT_EQ(b.url().str(), "http://main/files/a.bin?k=1");
  EXPECT_EQ(b.server().str(), "main");
  EXPECT_EQ(b.resource_args().str(), "?k=1");
  // An empty second text adds no slash.
  net_n::url_t c(lstr_t("main"), lstr_t());
  EXPECT_EQ(c.url().str(), "main");

  // A copy splits its own text: its slices never point into the source.
  net_n::url_t copy(b);
  b = a;
  EXPECT_EQ(copy.server().str(), "main");
  EXPECT_EQ(copy.resource().str(), "/files/a.bin");
  EXPECT_EQ(b.resource().str(), "/files/a");
}

TEST(Url, EncodesBytesThatCarryMeaningInAFormBody) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"\xE9", "%E9"},
      {"a,1&b=2", "a,1%26b%3D2"},
      {"50%+x", "50%25%2Bx"},
      {"/path~!", "/path~!"},
      {std::string("\0\x1f\x7f", 3), "%00%1F%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The prefix proves that the encoder appends and leaves existing text, including its "=",
    // unencoded.
    std::string out = "id=";
    net_n::url_encode(out, lstr_t(c.in));
    EXPECT_EQ(out, "id=" + c.out);
  }
}
