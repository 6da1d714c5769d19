/*
 * Turns the JSON settings of one scan into a scan_settings_t, and that into the text of the
 * scanner's ini file. Reading bounds the size and nesting before the JSON parser runs, fetches the
 * values through typed getters that throw on bad input, then adjusts actions whose feature is off
 * and filters both path lists. make_scanner_ini expects a result prepared this way, since it
 * writes the excluded paths without checking them again. The scan paths are not part of the ini
 * text, so the caller has to hand them to the scanner itself.
 */
#include "rozad/scan_settings.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "kern/quoting.h"

namespace pt = boost::property_tree;

namespace {

// Goes before errors raised while the text is parsed and its keys are read; the later complaint
// about empty scan paths is thrown without it.
const char* const parse_failure = "Failed to parse scanner parameters: ";

// Deepest nesting of arrays and objects, stopping early once past the limit.
// Brackets inside strings do not count; the text need not be valid JSON (the
// reader judges that afterwards).
bool nesting_within(const std::string& text, unsigned limit) {
  unsigned depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so an escaped quote does
      // not end the string and brackets following it still do not count.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[[" fails at its third bracket, while "[][][]" passes because depth
      // returns to 0 each time.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 condition matters because depth is unsigned: a stray closing bracket at 0
      // would wrap it to its largest value.
      --depth;
    }
  }
  return true;
}

// The classic locale's white space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool has_control_byte(const std::string& text) {
  for (char c : text) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for values
    // below 0x20; the conversion keeps such paths usable.
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Array elements are children of the key's node, and their text is taken in order. An element that
// is itself an object or array has no text, so it arrives as an empty string, which
// filter_scan_paths later drops. A missing key makes get_child throw.
void read_path_list(const pt::ptree& tree, const std::string& key,
                    std::vector<std::string>& out) {
  // A plain string has no children and so gives no entries.
  for (const pt::ptree::value_type& child : tree.get_child(key)) out.push_back(child.second.data());
}

void write_yes_no(std::ostream& out, const char* name, bool value) {
  out << name << " = " << (value ? "yes" : "no") << '\n';
}

void write_action(std::ostream& out, const char* name, d_uint32_t action) {
  out << name << " = ";
  action_name(out, action);
  out << '\n';
}

}  // namespace

// The property tree keeps JSON values as text, so the number 1 and the string "1" both mean true.
// A JSON true arrives as "true" and is refused, like anything else but 0 and 1.
bool get_flag_setting(const pt::ptree& tree, const std::string& key) {
  const std::string& value = tree.get_child(key).data();
  if (value == "0") return false;
  if (value == "1") return true;
  throw std::runtime_error("Invalid boolean value for " + key);
}

d_uint32_t get_action_setting(const pt::ptree& tree, const std::string& key) {
  // A negative entry is caught by the range check below: "-1" comes back as 4294967295, far above
  // the last action.
  const d_uint32_t value = get_unsigned_setting(tree, key);
  if (value > action_ignore) throw std::runtime_error("Invalid action for " + key);
  return value;
}

// Throws when the key is missing and when the text is not wholly a number that fits, such as "12x"
// or an empty string.
d_uint32_t get_unsigned_setting(const pt::ptree& tree, const std::string& key) {
  // The conversion takes an optional sign; "-1" wraps to 4294967295.
  return boost::lexical_cast<d_uint32_t>(tree.get_child(key).data());
}

scan_settings_t read_scan_settings(const std::string& text) {
  scan_settings_t s;
  try {
    if (text.size() > max_settings_size) throw std::runtime_error("settings too large");
    if (!nesting_within(text, max_settings_depth)) throw std::runtime_error("nesting too deep");
    pt::ptree tree;
    std::istringstream in(text);
    pt::read_json(in, tree);

    s.use_heuristic = get_flag_setting(tree, "u_use_heuristic");
    s.scan_idle = get_flag_setting(tree, "u_scan_idle");
    s.scan_containers = get_flag_setting(tree, "u_scan_containers");
    s.scan_mail = get_flag_setting(tree, "u_scan_mail");
    s.scan_archives = get_flag_setting(tree, "u_scan_archives");
    s.follow_links = get_flag_setting(tree, "u_follow_symbolic_links");
    s.action_dialers = get_action_setting(tree, "u_action_dialers");
    s.action_infected = get_action_setting(tree, "u_action_infected");
    // The key is required only when infected files are to be cured; otherwise it may be absent and
    // the field keeps its initial value. make_scanner_ini tests the same condition before writing
    // it.
    if (s.action_infected == action_cure)
      s.action_incurable = get_action_setting(tree, "u_action_incurable");
    s.action_adware = get_action_setting(tree, "u_action_adware");
    s.action_mail = get_action_setting(tree, "u_action_mail");
    s.action_infected_archive = get_action_setting(tree, "u_action_infected_archive");
    s.action_containers = get_action_setting(tree, "u_action_containers");
    s.action_suspicious = get_action_setting(tree, "u_action_suspicious");
    s.action_jokes = get_action_setting(tree, "u_action_jokes");
    s.action_riskware = get_action_setting(tree, "u_action_riskware");
    s.action_hacktools = get_action_setting(tree, "u_action_hacktools");
    s.max_time_ms = get_unsigned_setting(tree, "u_max_time_mills");
    s.max_memory_per_file = get_unsigned_setting(tree, "u_max_memory_allocation_per_file");
    s.max_size_to_extract = get_unsigned_setting(tree, "u_max_size_to_extract");
    s.max_compression_ratio = get_unsigned_setting(tree, "u_max_compression_ratio");
    s.max_archive_level = get_unsigned_setting(tree, "u_max_arch_level");
    s.ratio_check_threshold = get_unsigned_setting(tree, "u_ratio_check_threshold");
    read_path_list(tree, "u_rozad_paths", s.scan_paths);
    read_path_list(tree, "u_scan_excluded_paths", s.excluded_paths);
  } catch (const std::exception& e) {
    // Errors of the JSON reader, the tree lookup and the number conversion all leave as one
    // runtime_error, with the original text after the prefix.
    throw std::runtime_error(parse_failure + std::string(e.what()));
  }

  // These overrides come after reading, so an action key must be present and valid even when its
  // feature is off. With u_scan_archives at 0, an archive action of 3 is accepted and then
  // replaced by ignore.
  if (!s.scan_containers) s.action_containers = action_ignore;
  if (!s.scan_archives) s.action_infected_archive = action_ignore;
  if (!s.use_heuristic) s.action_suspicious = action_ignore;
  // Filtering has to precede the emptiness test: a list holding just "tmp" and " " has two entries
  // but nothing left to scan. The excluded list may end up empty.
  filter_scan_paths(s.scan_paths);
  filter_scan_paths(s.excluded_paths);
  if (s.scan_paths.empty()) throw std::runtime_error("Scan paths cannot be empty");
  return s;
}

// Keeps the absolute paths in their order, duplicates included, and reports each dropped entry on
// standard output instead of failing.
void filter_scan_paths(std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (std::string& path : paths) {
    std::string::size_type start = 0;
    while (start < path.size() && is_space(path[start])) ++start;
    // Only leading white space goes, and before the control-byte check: "\n/home" becomes "/home"
    // and is kept, while "/ho\nme" is skipped. Trailing spaces stay, as they can belong to a file
    // name.
    path.erase(0, start);
    if (path.empty()) {
      std::cout << "Skipping empty path" << std::endl;
    } else if (has_control_byte(path)) {
      // Checked before anything prints the entry as it is: a line break in
      // it would forge an output line here or an ini line for the scanner.
      std::string quoted;
      quote_string(reinterpret_cast<const unsigned char*>(path.data()), path.size(), quoted);
      std::cout << "Skipping path with control characters: " << quoted << std::endl;
    } else if (path[0] != '/') {
      std::cout << "Skipping relative path: " << path << std::endl;
    } else {
      kept.push_back(std::move(path));
    }
  }
  paths.swap(kept);
}

void action_name(std::ostream& out, d_uint32_t action) {
  // Indexed by the action's number, 0 giving Report and 1 Cure, so the order must match the action
  // constants and the bound below must not pass the last entry.
  static const char* const names[] = {"Report", "Cure", "Move", "Delete", "Ignore"};
  if (action > action_ignore) throw std::runtime_error("Unknown action");
  out << names[action];
}

std::string make_scanner_ini(const scan_settings_t& s, const std::string& engine_path,
                             const std::string& virus_base, const std::string& temp_path,
                             const std::string& quarantine_path) {
  std::ostringstream out;
  out.imbue(std::locale::classic());  // numbers without digit grouping
  out << "[Scanner]\n"
      << "EnginePath = " << engine_path << '\n'
      << "VirusBase = " << virus_base << '\n'
      << "TempPath = " << temp_path << '\n'
      << "FilesTypesWarnings = no\n"
      << "OutputMode = Terminal\n"
      << "ScanFiles = All\n"
      << "EnableDeleteArchiveAction = yes\n"
      << "MoveFilesTo = " << quarantine_path << '\n'
      << "ExcludePaths = ";
  // The comma goes before every entry but the first: "/a" and "/b" give "/a,/b", and an empty list
  // leaves the value blank.
  for (std::size_t i = 0; i < s.excluded_paths.size(); ++i)
    out << (i ? "," : "") << s.excluded_paths[i];
  out << '\n'
      << "LogScanned = yes\n"
      << "LogPacked = no\n"
      << "LogTime = yes\n"
      << "LogStatistics = yes\n"
      << "RecodeNonprintable = yes\n"
      << "RecodeMode = QuotedPrintable\n"
      << "RecodeChar = \"?\"\n"
      << "ScanPriority = " << (s.scan_idle ? 20 : 0) << '\n';
  write_yes_no(out, "HeuristicAnalysis", s.use_heuristic);
  write_yes_no(out, "CheckArchives", s.scan_archives);
  write_yes_no(out, "CheckEMailFiles", s.scan_mail);
  write_yes_no(out, "FollowLinks", s.follow_links);
  write_action(out, "ActionInfectedContainer", s.action_containers);
  write_action(out, "InfectedFiles", s.action_infected);
  write_action(out, "ActionInfectedArchive", s.action_infected_archive);
  write_action(out, "SuspiciousFiles", s.action_suspicious);
  if (s.action_infected == action_cure) write_action(out, "IncurableFiles", s.action_incurable);
  write_action(out, "ActionAdware", s.action_adware);
  write_action(out, "ActionDialers", s.action_dialers);
  write_action(out, "ActionJokes", s.action_jokes);
  write_action(out, "ActionRiskware", s.action_riskware);
  write_action(out, "ActionHacktools", s.action_hacktools);
  write_action(out, "ActionInfectedMail", s.action_mail);
  out << "MaxCompressionRatio = " << s.max_compression_ratio << '\n'
      << "MaxFileSizeToExtract = " << s.max_size_to_extract << '\n'
      << "MaxArchiveLevel = " << s.max_archive_level << '\n'
      << "MaximumMemoryAllocationSize = " << s.max_memory_per_file << '\n'
      << "ScannerScanTimeout = " << s.max_time_ms << '\n'
      << "CompressionCheckThreshold = " << s.ratio_check_threshold << '\n';
  return out.str();
}
