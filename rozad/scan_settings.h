// The scan settings that the management server sends with a scan order, and
// the command-line scanner's configuration text made from them.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "kern/amtypes.h"

// Actions: 0 Report, 1 Cure, 2 Move, 3 Delete, 4 Ignore.
enum : d_uint32_t { action_report = 0, action_cure = 1, action_ignore = 4 };

struct scan_settings_t {
  bool use_heuristic = false;
  bool scan_idle = false;
  bool scan_containers = false;
  bool scan_mail = false;
  bool scan_archives = false;
  bool follow_links = false;
  d_uint32_t action_dialers = 0;
  d_uint32_t action_infected = 0;
  d_uint32_t action_incurable = 0;  // read and written only when action_infected is Cure
  d_uint32_t action_adware = 0;
  d_uint32_t action_mail = 0;
  d_uint32_t action_infected_archive = 0;
  d_uint32_t action_containers = 0;
  d_uint32_t action_suspicious = 0;
  d_uint32_t action_jokes = 0;
  d_uint32_t action_riskware = 0;
  d_uint32_t action_hacktools = 0;
  d_uint32_t max_time_ms = 0;
  d_uint32_t max_memory_per_file = 0;
  d_uint32_t max_size_to_extract = 0;
  d_uint32_t max_compression_ratio = 0;
  d_uint32_t max_archive_level = 0;
  d_uint32_t ratio_check_threshold = 0;
  std::vector<std::string> scan_paths;
  std::vector<std::string> excluded_paths;
};

// Limits on the settings text, checked before the JSON reader sees it: the
// reader recurses once per nesting level.
constexpr std::size_t max_settings_size = 1024 * 1024;
constexpr unsigned max_settings_depth = 64;

// Reads the JSON settings, applies the rules that make actions follow
// switched-off options and filters both path lists (printing a line for every
// dropped entry). Raises std::runtime_error: "Failed to parse scanner
// parameters: ..." for bad JSON, a missing key or a bad value, and "Scan paths
// cannot be empty" when no usable scan path is left.
scan_settings_t read_scan_settings(const std::string& text);

// Typed readers of one key of the parsed settings.
bool get_flag_setting(const boost::property_tree::ptree& tree, const std::string& key);
d_uint32_t get_action_setting(const boost::property_tree::ptree& tree, const std::string& key);
d_uint32_t get_unsigned_setting(const boost::property_tree::ptree& tree, const std::string& key);

// Strips leading white space from every entry and drops empty ones, relative
// ones and ones holding a control byte (the scanner's ini text has no way to
// quote a line break), printing one line on standard output per dropped entry.
void filter_scan_paths(std::vector<std::string>& paths);

// Writes the name of an action; throws std::runtime_error "Unknown action"
// above 4.
void action_name(std::ostream& out, d_uint32_t action);

// The scanner's "[Scanner]" ini text; the four paths come from the suite's
// common ini file.
std::string make_scanner_ini(const scan_settings_t& settings, const std::string& engine_path,
                             const std::string& virus_base, const std::string& temp_path,
                             const std::string& quarantine_path);
