// %-quoting of protocol text parameters.
//
// The quoted form of any byte string has no blank, control byte, byte above
// 0x7E or line break, and is never empty, so it always forms one token of a
// blank-separated line:
//   quote_string(p, n, line);          // "Hello, world" -> "Hello%Mworld"
//   dequote_string(token, text);       // raises quoted_format_exception_shell_t
#pragma once

#include <cstddef>
#include <string>

#include "kern/lstr.h"

// Appends the quoted form of the bytes to out.
void quote_string(const unsigned char* data, std::size_t length, std::string& out);
// Exact length of the quoted form (2 for the empty input).
std::size_t quoted_length(const unsigned char* data, std::size_t length);
// Writes the quoted form (no NUL) into a buffer of at least quoted_length
// bytes; returns the count written.
std::size_t quote_to_buffer(const unsigned char* data, std::size_t length, char* out);
// Replaces out with the decoded bytes.
void dequote_string(lstr_t quoted, std::string& out);
