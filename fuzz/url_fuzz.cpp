// URL texts: splitting never reads outside the text and gives back slices
// that lie in it in order; percent-encoding leaves only safe bytes and
// decodes back to the input.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/url.h"

namespace {

// An empty part passes wherever its pointer lies, even null; any other must start and end inside
// the URL's own text, compared by address and not by content.
bool url_fuzz_within(const net_n::url_t& u, lstr_t part) {
  const lstr_t all = u.url();
  return part.empty() || (part.data() >= all.data() && part.data() + part.size() <= all.data() + all.size());
}

// Only upper-case digits count: 'a' gives -1 and so fails the caller's check, which holds the
// encoder to "%2F" and never "%2f".
int url_fuzz_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const net_n::url_t u{lstr_t(text)};
  VX_FUZZ_CHECK(u.url().size() == size);
  VX_FUZZ_CHECK(url_fuzz_within(u, u.server()) && url_fuzz_within(u, u.resource()) &&
                url_fuzz_within(u, u.resource_args()));
  VX_FUZZ_CHECK(u.resource().empty() || u.resource()[0] == '/');
  VX_FUZZ_CHECK(u.resource_args().empty() || u.resource_args()[0] == '?');
  // The copy's server is compared by content; a null data() is replaced by "" before it reaches
  // the std::string constructor.
  const net_n::url_t copy(u);
  VX_FUZZ_CHECK(std::string(copy.server().data() ? copy.server().data() : "", copy.server().size()) ==
                std::string(u.server().data() ? u.server().data() : "", u.server().size()));

  std::string encoded;
  net_n::url_encode(encoded, lstr_t(text));
  std::string back;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(encoded[i]);
    VX_FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '&' && c != '=' && c != '+');
    if (c == '%') {
      // Both digits must exist before they are read: "%4" has size 2, so at i = 0 the test 2 < 2
      // fails.
      VX_FUZZ_CHECK(i + 2 < encoded.size());
      const int hi = url_fuzz_hex(encoded[i + 1]);
      const int lo = url_fuzz_hex(encoded[i + 2]);
      VX_FUZZ_CHECK(hi >= 0 && lo >= 0);
      // "%2F" gives 2 * 16 + 15 = 47, the '/' byte; the skip of 2 plus the loop's own step passes
      // all three characters.
      back += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      back += static_cast<char>(c);
    }
  }
  VX_FUZZ_CHECK(back == text);
  return 0;
}
