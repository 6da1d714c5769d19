// File-monitor settings records: loading reports every problem through the
// record's error text and raises nothing; a record that loads stores to a
// text that loads back without error and stores to the same text again.
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/fmsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  skitter_nt_settings_t settings;
  settings.load(text);
  if (!settings.text.empty()) return 0;
  VX_FUZZ_CHECK(settings.version >= 1 && settings.version <= 4);
  std::string stored;
  settings.store(stored);
  skitter_nt_settings_t back;
  back.load(stored);
  VX_FUZZ_CHECK(back.text.empty());
  VX_FUZZ_CHECK(back.texts == settings.texts);
  VX_FUZZ_CHECK(back.emails.size() == settings.emails.size());
  std::string again;
  back.store(again);
  VX_FUZZ_CHECK(again == stored);
  return 0;
}
