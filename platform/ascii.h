// Case folding of words that are ASCII by definition: the words of the
// protocols (the server's, the peers'), of the settings and of file names the
// agent looks for. They are folded and compared ASCII-only, whatever the
// process's locale: the agent calls setlocale(LC_ALL, "") at start, and
// under a Turkish or Azerbaijani locale tolower('I') is not 'i' (nor is
// toupper('i') 'I'), so the C library's case functions (tolower, toupper,
// strcasecmp) would miss "GOTIT" in "gotit" or "INFO" in "info".
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace platform {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal but for the case of ASCII letters.
inline bool ascii_iequals(const char* a, std::size_t a_size, const char* b, std::size_t b_size) {
  if (a_size != b_size) return false;
  for (std::size_t i = 0; i < a_size; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
inline bool ascii_iequals(const std::string& a, const std::string& b) {
  return ascii_iequals(a.data(), a.size(), b.data(), b.size());
}
inline bool ascii_iequals(const std::string& a, const char* b) {
  return ascii_iequals(a.data(), a.size(), b, std::strlen(b));
}
inline bool ascii_iequals(const char* a, const char* b) {
  return ascii_iequals(a, std::strlen(a), b, std::strlen(b));
}

inline bool ascii_istarts_with(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return text.size() >= n && ascii_iequals(text.data(), n, prefix, n);
}
inline bool ascii_iends_with(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return text.size() >= n && ascii_iequals(text.data() + text.size() - n, n, suffix, n);
}

inline std::string ascii_lower_copy(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}
inline std::string ascii_upper_copy(std::string text) {
  for (char& c : text) c = ascii_upper(c);
  return text;
}

}  // namespace platform
