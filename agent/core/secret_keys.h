// Which configuration values a log line or a configuration dump must not
// show: component settings can hold passwords and keys.
#pragma once

#include <string>

// True when the parameter name (the text after the last "/") contains, in
// any letter case, "pass", "pwd", "secret", "token" or "key".
bool is_secret_key(const std::string& key);
// The value to show for the key: "***" for a secret-looking key, otherwise
// the value itself.
std::string value_for_display(const std::string& key, const std::string& value);
