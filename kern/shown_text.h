// Texts from a file or a setting as an error or a log line quotes them.
#pragma once

#include <cstddef>
#include <string>

// A value as an error or a warning quotes it: cut after `most` bytes
// ("..."), and every byte that is not printable ASCII written "%XX", so that
// a NUL cannot end the text early and no control or stray byte reaches a
// terminal. Escaping makes a byte three, so a text of `most` bytes may show
// as up to three times that.
std::string shown_value(const std::string& value, std::size_t most = 32);

// A URL as the agent echoes it, in any log, error or answer: whatever stands
// before the last "@" of its authority (user name and password) is replaced
// by "***"; the rest is kept as it is. A text without "://" is taken as an
// authority and path ("user:password@proxy:3128").
std::string shown_url(const std::string& url);
