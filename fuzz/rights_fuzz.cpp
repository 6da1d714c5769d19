// Rights sets: the text form either loads or raises the parse error family;
// a loaded set stores to a text that loads back to the same set, and its
// binary form has the documented size.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"
#include "kern/rights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  rights_t rights;
  try {
    rights.load(text);
  } catch (parse_exception_shell_t&) {
    return 0;
  }
  std::string stored;
  rights.store(stored);
  rights_t back;
  back.load(stored);
  VX_FUZZ_CHECK(back == rights);
  std::string bin;
  rights.binary(bin);
  VX_FUZZ_CHECK(bin.size() == 4 + 16 * rights.size());
  return 0;
}
