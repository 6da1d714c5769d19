// Settings of an enterprise scan as the KS server sends them with its ROZAD
// command: a compact versioned text (versions 1 to 5) of flags, action codes,
// limits and two path lists. Decoding checks every character and raises
// protocommand_exception_shell_t (source "rozad-set") at the first fault; the
// record can log itself, encode itself again and convert a text to another
// version.
//
// Lives in the base library so that the protocol client can decode the
// command without the agent core.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "kern/amtypes.h"

class rozad_settings_t {
 public:
  // Decodes text; builds nothing on failure.
  explicit rozad_settings_t(const std::string& text);

  // Writes the record to the root logger at TRACE3.
  void dump() const;
  // Appends the encoding of the record in its own version.
  void store(std::string& out) const;
  // Decodes text, re-encodes it as version and replaces text with the
  // %-quoted result. text is left as it was when anything fails.
  static void to_version(char version, std::string& text);

  char version;
  bool heuristic;
  bool packed;
  bool archives;
  bool mail;
  // Read by nothing; kept so that a re-encoding gives it back.
  bool extra_flag;
  bool startups;
  bool memory;
  bool fixed;
  bool floppy;
  bool boot;
  bool rootkits;
  bool rizir_adur;
  bool idle_priority;
  bool interactive;
  bool network_disabled;
  std::int32_t infected_action;
  std::int32_t incurable_action;
  std::int32_t suspicious_action;
  std::int32_t archive_action;
  std::int32_t boot_action;
  std::int32_t adware_action;
  std::int32_t dialers_action;
  std::int32_t jokes_action;
  std::int32_t riskware_action;
  std::int32_t hacktools_action;
  std::int32_t mail_action;
  std::int32_t container_action;
  // 0 leave, 1 shut down, 2 reboot, 3 suspend, 4 hibernate.
  std::int32_t power_mode;
  d_uint64_t MaxScanTime;  // milliseconds
  d_uint64_t MaxArchiveLevel;
  d_uint64_t MaxArchiveSize;
  d_uint64_t MaxCompressionRatio;
  d_uint64_t MaxSizeToExtract;
  d_uint64_t RatioCheckThreshold;
  bool entire_system;
  // The two list items exactly as received.
  std::string paths_text;
  std::string excludes_text;
  // In the order received.
  std::list<std::string> paths;
  // Sorted and without duplicates, both ignoring case.
  std::list<std::string> excludes;
};
