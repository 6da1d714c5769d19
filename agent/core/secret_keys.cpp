/*
 * Masks a configuration value on the strength of its parameter name alone, without examining the
 * value.
 */
#include "agent/core/secret_keys.h"

#include "kern/textutil.h"

bool is_secret_key(const std::string& key) {
  const std::string::size_type slash = key.rfind('/');
  // "token/timeout" is tested as "timeout" and shown; a key ending in "/" leaves an empty name,
  // which matches no word.
  const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  const ci_string folded(name.data(), name.size());
  static const char* const words[] = {"pass", "pwd", "secret", "token", "key"};
  for (const char* word : words)
    if (folded.find(word) != ci_string::npos) return true;
  return false;
}

std::string value_for_display(const std::string& key, const std::string& value) {
  return is_secret_key(key) ? std::string("***") : value;
}
