#include "kern/shown_text.h"

#include <algorithm>
#include <cstring>

std::string shown_value(const std::string& value, std::size_t most) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  const std::size_t n = std::min(value.size(), most);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (value.size() > most) out += "...";
  return out;
}

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_one_of(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The "scheme://" that starts the text, or 0 when it has none.
std::string::size_type scheme_length(const std::string& url) {
  if (url.empty() || !is_alpha(url[0])) return 0;
  std::string::size_type i = 1;
  while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  return url.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

// Whether the text from `from` up to the first '/', '?', '#' or its end is a
// host (a name, an address or a bracketed IPv6 address) with an optional
// port: nothing else may stand where a URL's user part would end. It looks
// no further than the first byte that cannot belong there (an "@" among
// them), so that trying every "@" of a text stays linear.
bool host_follows(const std::string& url, std::string::size_type from) {
  const std::string::size_type n = url.size();
  auto ends = [&](std::string::size_type i) { return i == n || is_one_of(url[i], "/?#"); };
  std::string::size_type i = from;
  if (i < n && url[i] == '[') {
    for (++i; i < n && url[i] != ']'; ++i)
      if (!(is_alpha(url[i]) || is_digit(url[i]) || is_one_of(url[i], ":.%_~-"))) return false;
    if (i == n || i == from + 1) return false;
    ++i;
  } else {
    for (; !ends(i) && url[i] != ':'; ++i)
      if (!(is_alpha(url[i]) || is_digit(url[i]) || is_one_of(url[i], "-._~%!$&'()*+,;=")))
        return false;
    if (i == from) return false;
  }
  if (ends(i)) return true;
  if (url[i] != ':') return false;
  for (++i; !ends(i); ++i)
    if (!is_digit(url[i])) return false;
  return true;
}

}  // namespace

std::string shown_url(const std::string& url) {
  const std::string::size_type from = scheme_length(url);
  // The user part ends at the last "@" that a host follows: a password or a
  // user name may hold "@", "/", "?", "#" or "://" of its own, and a path or
  // a query after the host is taken for part of it rather than risk showing
  // a piece of the password.
  for (std::string::size_type i = url.size(); i-- > from;)
    if (url[i] == '@' && host_follows(url, i + 1)) return url.substr(0, from) + "***" + url.substr(i);
  // No user part: shown whole when nothing but a host can stand where the
  // user part would have ended. Anything else (a value cut short at its
  // password, an "@" with no host after it) shows its scheme only.
  if (url.find('@', from) == std::string::npos &&
      (url.find_first_of("/?#", from) == from || from == url.size() || host_follows(url, from)))
    return url;
  return url.substr(0, from) + "***";
}
