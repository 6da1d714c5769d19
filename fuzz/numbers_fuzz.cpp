// Number conversions: every parser either answers or raises the number
// format family; a decimal the strict parser takes prints back to itself
// when written without sign or leading zeros.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/conv.h"
#include "kern/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  try {
    (void)string_to_uint64(p, size);
  } catch (number_format_exception_shell_t&) {
  }
  try {
    (void)string_to_int64(p, size);
  } catch (number_format_exception_shell_t&) {
  }
  try {
    (void)string_to_double(p, size);
  } catch (number_format_exception_shell_t&) {
  }
  try {
    (void)string_to_num(p, size);
  } catch (number_format_exception_shell_t&) {
  }
  try {
    const d_uint32_t n = string_to_num_strict(p, size);
    const std::string text(p, size);
    if (size > 0 && size < 10 && text.find_first_not_of("0123456789") == std::string::npos && text[0] != '0')
      VX_FUZZ_CHECK(std::to_string(n) == text);
  } catch (number_format_exception_shell_t&) {
  }
  try {
    (void)hex_string_to_num(p, size);
  } catch (number_format_exception_shell_t&) {
  }
  for (size_t i = 0; i < size; ++i) {
    const int v = hex_value(p[i]);
    VX_FUZZ_CHECK(v >= -1 && v < 16);
    if (v >= 0) VX_FUZZ_CHECK(hex_value(hex_digit(static_cast<unsigned>(v))) == v);
  }
  return 0;
}
