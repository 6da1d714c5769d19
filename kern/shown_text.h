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

// A URL as the agent echoes it, in any log, error or answer. Whatever stands
// between the scheme's "://" (the start, without one) and the last "@" that
// a host (and port) follows is replaced by "***", the rest is kept: a user
// name or a password may hold any character, "@", "/", "?", "#" and "://"
// included. A text with no "@" is shown whole when a host, if anything,
// stands where its user part would end ("proxy:3128",
// "https://host/path"); any other text (a value cut short within its
// password, an "@" no host follows) shows its scheme only, as "https://***".
std::string shown_url(const std::string& url);
