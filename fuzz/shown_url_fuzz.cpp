// A URL as the agent echoes it. A secret of any printable characters put in
// the user part of every URL shape never shows: what is shown is the same
// whatever the secret holds. Any text at all shows as itself, or as its
// start up to "***" followed by nothing or by a part of its end from an "@".
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/shown_text.h"

namespace {

const char* const shown_url_fuzz_schemes[] = {"https://", "http://", "ftp://", "s3+x.y-z://", ""};
const char* const shown_url_fuzz_hosts[] = {"stats.example", "proxy:3128", "[::1]:8080", "10.0.0.1:", "h"};
const char* const shown_url_fuzz_rests[] = {"", "/up", "/users/@me?by=a@b#x@y", "?q=@h", "#f@g:1"};

// The user part around the secret. Without a scheme, a text that starts
// with "name://" is a URL of scheme "name": a secret that makes one there
// (the user name "admin" then a password "//...", or a secret that starts
// the text and holds "://") is that URL's, not a password's.
struct shown_url_fuzz_user_t {
  const char* before;
  const char* after;
  const char* makes_scheme;  // what in the secret makes one, when no scheme is given
};
const shown_url_fuzz_user_t shown_url_fuzz_users[] = {
    {"admin:", "", "//"}, {"proxy_user:", "", nullptr}, {":", "", nullptr}, {"", "", "://"}, {"", ":pw", "://"}};

std::string shown_url_fuzz_text(const char* scheme, const shown_url_fuzz_user_t& user, const std::string& secret,
                                const char* host, const char* rest) {
  return std::string(scheme) + user.before + secret + user.after + "@" + host + rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string shown = shown_url(text);
  if (shown != text) {
    const std::string::size_type mask = shown.find("***");
    VX_FUZZ_CHECK(mask != std::string::npos && text.compare(0, mask, shown, 0, mask) == 0);
    const std::string tail = shown.substr(mask + 3);
    VX_FUZZ_CHECK(tail.empty() || (tail[0] == '@' && text.size() >= mask + tail.size() &&
                                   text.compare(text.size() - tail.size(), tail.size(), tail) == 0));
  }

  std::string secret;
  // Printable bytes stand for themselves, the others for one of them.
  for (std::size_t i = 0; i < size; ++i)
    secret += static_cast<char>(data[i] >= 0x20 && data[i] < 0x7F ? data[i] : 0x20 + data[i] % 95);
  for (const char* scheme : shown_url_fuzz_schemes)
    for (const shown_url_fuzz_user_t& user : shown_url_fuzz_users) {
      if (*scheme == '\0' && user.makes_scheme != nullptr &&
          (*user.before != '\0' ? secret.compare(0, 2, user.makes_scheme) == 0
                                : secret.find(user.makes_scheme) != std::string::npos))
        continue;
      for (const char* host : shown_url_fuzz_hosts)
        for (const char* rest : shown_url_fuzz_rests) {
          const std::string seen = shown_url(shown_url_fuzz_text(scheme, user, secret, host, rest));
          const std::string other = shown_url(shown_url_fuzz_text(scheme, user, "x", host, rest));
          VX_FUZZ_CHECK(seen == other);
          VX_FUZZ_CHECK(seen.find("***@") != std::string::npos);
        }
    }
  return 0;
}
