/*
 * Splits an HTTP URL text into server, resource and query, and percent-encodes form values. Each
 * way of building or assigning a url_t fills text_ first and then runs parse_url, because the
 * slices point into text_ and go stale when it changes.
 */
#include "kern/url.h"

#include "kern/net_startup.h"

namespace net_n {

url_t::url_t(lstr_t text) : text_(text.data() ? std::string(text.data(), text.size()) : std::string()) {
  parse_url();
}

url_t::url_t(lstr_t server, lstr_t resource) {
  text_.append(server.data() ? server.data() : "", server.size());
  if (!resource.empty() && resource[0] != '/') text_ += '/';
  text_.append(resource.data() ? resource.data() : "", resource.size());
  parse_url();
}

url_t& url_t::operator=(const url_t& other) {
  if (this != &other) {
    text_ = other.text_;
    parse_url();
  }
  return *this;
}

void url_t::parse_url() {
  server_ = resource_ = query_ = lstr_t();
  lstr_t rest(text_);
  if (rest.starts_with_nocase(lstr_Proto)) rest.cut(lstr_Proto.size());
  const long slash = rest.find('/');
  if (slash < 0) {
    server_ = rest;
    return;
  }
  // For "h:80/a?x=1" server_ becomes "h:80", and the next cut drops the slash, leaving "a?x=1" to
  // be divided at the "?".
  server_ = rest.cut(static_cast<std::size_t>(slash));
  rest.cut(1);
  const long q = rest.find('?');
  if (q < 0) {
    resource_ = rest;
  } else {
    resource_ = lstr_t(static_cast<std::size_t>(q), rest.data());
    query_ = lstr_t(rest.size() - q - 1, rest.data() + q + 1);
  }
  // Widen both to take in their leading "/" and "?".
  if (!resource_.empty()) resource_ = lstr_t(resource_.size() + 1, resource_.data() - 1);
  if (!query_.empty()) query_ = lstr_t(query_.size() + 1, query_.data() - 1);
}

void url_encode(std::string& out, lstr_t text) {
  static const char hex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that a byte above 127 is not negative and b >> 4 stays within 0 to 15 as an
    // index; "%" (0x25) comes out as "%25".
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 33 && b <= 126 && b != '%' && b != '&' && b != '=' && b != '+') {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
}

}  // namespace net_n
