#include "kern/shown_text.h"

#include <algorithm>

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

std::string shown_url(const std::string& url) {
  const std::string::size_type scheme = url.find("://");
  const std::string::size_type from = scheme == std::string::npos ? 0 : scheme + 3;
  const std::string::size_type end = std::min(url.find_first_of("/?#", from), url.size());
  // The authority's last "@": a password may hold one of its own.
  std::string::size_type at = std::string::npos;
  for (std::string::size_type i = from; i < end; ++i)
    if (url[i] == '@') at = i;
  if (at == std::string::npos) return url;
  return url.substr(0, from) + "***" + url.substr(at);
}
