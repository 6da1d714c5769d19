// Time texts: the 17-digit form and the HTTP date either parse or raise
// their documented error families; a parsed 17-digit stamp prints back to a
// text that parses to the same instant.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"
#include "kern/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    timestamp_t t(text);
    if (t.ticks() > 0 && t.ticks() < timestamp_t(std::string("99991231235959999")).ticks()) {
      int year, month, day;
      t.split_date(year, month, day);
      if (year >= 1 && year <= 9999) {
        const timestamp_t again(t.str17());
        VX_FUZZ_CHECK(again.str17() == t.str17());
      }
    }
  } catch (number_format_exception_shell_t&) {
  } catch (timestamp_format_exception_shell_t&) {
  }
  try {
    timestamp_t t{lstr_t(text)};
    (void)t.str();
  } catch (timestamp_format_exception_shell_t&) {
  } catch (number_format_exception_shell_t&) {
  }
  return 0;
}
