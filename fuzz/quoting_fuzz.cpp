// %-quoting: any bytes quote into one token that decodes back to them; any
// token either decodes or is refused with the quoting error family.
#include <cstring>
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"
#include "kern/quoting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string quoted;
  quote_string(data, size, quoted);
  VX_FUZZ_CHECK(quoted.size() == quoted_length(data, size));
  VX_FUZZ_CHECK(!quoted.empty());
  for (unsigned char c : quoted) VX_FUZZ_CHECK(c > 0x20 && c < 0x7F);
  std::string buffer(quoted.size(), '\0');
  VX_FUZZ_CHECK(quote_to_buffer(data, size, &buffer[0]) == quoted.size());
  VX_FUZZ_CHECK(buffer == quoted);
  std::string back;
  dequote_string(lstr_t(quoted), back);
  VX_FUZZ_CHECK(back.size() == size && (size == 0 || std::memcmp(back.data(), data, size) == 0));

  const std::string token(reinterpret_cast<const char*>(data), size);
  try {
    std::string decoded;
    dequote_string(lstr_t(token), decoded);
  } catch (quoted_format_exception_shell_t&) {
  }
  return 0;
}
