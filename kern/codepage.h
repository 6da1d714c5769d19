// Conversions between the local code page, UTF-8 and UCS-2.
//
// A conversion never fails towards its caller: when a converter cannot be
// opened or a text cannot be converted, the input comes back unchanged (for
// UCS-2, as a plain ASCII rendering).
#pragma once

#include <cstddef>
#include <string>

// Name of the local code page (as iconv names it). "C99" stands for the C or
// POSIX locale; texts of that locale pass through unchanged.
const std::string& local_codepage();
// Sets the process locale from the environment and decides the local code
// page. Run once by start-up before any other thread exists.
void init_local_codepage();
// The rule by which the code page is decided from the locale variables
// (null for an unset variable).
std::string codepage_of_locale(const char* lc_messages, const char* lc_all, const char* lang,
                               const char* lc_collate, const char* lc_ctype);

// Converters are kept per thread (one per direction).
void local_to_utf8(std::string& out, const std::string& in);
void utf8_to_local(std::string& out, const std::string& in);

// UCS-2 units in the machine's byte order.
void utf8_to_ucs2(std::basic_string<unsigned short>& out, const char* data, std::size_t length);
void ucs2_to_utf8(std::string& out, const unsigned short* data, std::size_t length);

bool is_valid_utf8(const std::string& text);
