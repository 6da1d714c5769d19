// Scan settings from the management server: any text is either read or
// refused with std::runtime_error, and the scanner's ini text made from
// what was read has exactly the lines of its template — a path that held
// a line break or another control byte never reaches it.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_target.h"
#include "rozad/scan_settings.h"

namespace {

bool scan_settings_fuzz_clean(const std::string& path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return !path.empty() && path[0] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  scan_settings_t s;
  try {
    s = read_scan_settings(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  VX_FUZZ_CHECK(!s.scan_paths.empty());
  for (const std::string& p : s.scan_paths) VX_FUZZ_CHECK(scan_settings_fuzz_clean(p));
  for (const std::string& p : s.excluded_paths) VX_FUZZ_CHECK(scan_settings_fuzz_clean(p));

  const std::string ini = make_scanner_ini(s, "/e", "/v", "/t", "/q");
  scan_settings_t bare = s;
  bare.scan_paths.clear();
  bare.excluded_paths.clear();
  const std::string template_ini = make_scanner_ini(bare, "/e", "/v", "/t", "/q");
  VX_FUZZ_CHECK(std::count(ini.begin(), ini.end(), '\n') == std::count(template_ini.begin(), template_ini.end(), '\n'));
  for (unsigned char c : ini) VX_FUZZ_CHECK(c == '\n' || c >= 0x20);
  return 0;
}
