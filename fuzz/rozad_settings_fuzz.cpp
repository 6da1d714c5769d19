// Enterprise-scan settings: any text either decodes or is refused with the
// protocol command error family (or the number error for a bad limit, or
// std::out_of_range for a missing excludes item); a decoded record encodes
// to a text that decodes to the same fields and encodes to the same text
// again.
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_target.h"
#include "kern/exceptions.h"
#include "kern/rozad_settings.h"
#include "kern/startup.h"

namespace {

bool rozad_fuzz_same(const rozad_settings_t& a, const rozad_settings_t& b) {
  return a.version == b.version && a.heuristic == b.heuristic && a.packed == b.packed &&
         a.archives == b.archives && a.mail == b.mail && a.extra_flag == b.extra_flag &&
         a.startups == b.startups && a.memory == b.memory && a.fixed == b.fixed &&
         a.floppy == b.floppy && a.boot == b.boot && a.rootkits == b.rootkits &&
         a.rizir_adur == b.rizir_adur && a.idle_priority == b.idle_priority &&
         a.interactive == b.interactive && a.network_disabled == b.network_disabled &&
         a.infected_action == b.infected_action && a.incurable_action == b.incurable_action &&
         a.suspicious_action == b.suspicious_action && a.archive_action == b.archive_action &&
         a.boot_action == b.boot_action && a.adware_action == b.adware_action &&
         a.dialers_action == b.dialers_action && a.jokes_action == b.jokes_action &&
         a.riskware_action == b.riskware_action && a.hacktools_action == b.hacktools_action &&
         a.mail_action == b.mail_action && a.container_action == b.container_action &&
         a.power_mode == b.power_mode && a.MaxScanTime == b.MaxScanTime &&
         a.MaxArchiveLevel == b.MaxArchiveLevel && a.MaxArchiveSize == b.MaxArchiveSize &&
         a.MaxCompressionRatio == b.MaxCompressionRatio &&
         a.MaxSizeToExtract == b.MaxSizeToExtract &&
         a.RatioCheckThreshold == b.RatioCheckThreshold && a.entire_system == b.entire_system &&
         a.paths == b.paths && a.excludes == b.excludes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (kern_n::base_startup(), true);
  (void)started;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const rozad_settings_t first(text);
    std::string stored;
    first.store(stored);
    const rozad_settings_t again(stored);
    VX_FUZZ_CHECK(rozad_fuzz_same(first, again));
    std::string stored_again;
    again.store(stored_again);
    VX_FUZZ_CHECK(stored_again == stored);
  } catch (protocommand_exception_shell_t&) {
  } catch (number_format_exception_shell_t&) {
    // a limit that is not a number
  } catch (std::out_of_range&) {
    // a version 4 or 5 text without its excludes item
  }
  return 0;
}
