// Scan settings texts for the scan launcher's tests: a complete record whose
// keys can be changed or removed one by one.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rozad_test {

// Values are raw JSON texts; a value of absent removes the key.
using changes_t = std::vector<std::pair<std::string, std::string>>;
constexpr const char* absent = "\x01" "absent";

inline changes_t full_record() {
  return {{"u_use_heuristic", "1"},
          {"u_scan_idle", "0"},
          {"u_scan_containers", "1"},
          {"u_scan_mail", "0"},
          {"u_scan_archives", "1"},
          {"u_follow_symbolic_links", "1"},
          {"u_action_dialers", "3"},
          {"u_action_infected", "1"},
          {"u_action_incurable", "2"},
          {"u_action_adware", "0"},
          {"u_action_mail", "3"},
          {"u_action_infected_archive", "2"},
          {"u_action_containers", "0"},
          {"u_action_suspicious", "3"},
          {"u_action_jokes", "4"},
          {"u_action_riskware", "2"},
          {"u_action_hacktools", "0"},
          {"u_max_time_mills", "60000"},
          {"u_max_memory_allocation_per_file", "65536"},
          {"u_max_size_to_extract", "1048576"},
          {"u_max_compression_ratio", "500"},
          {"u_max_arch_level", "8"},
          {"u_ratio_check_threshold", "4096"},
          {"u_rozad_paths", "[\"/home\"]"},
          {"u_scan_excluded_paths", "[]"}};
}

// The full record with the changes applied (a key not in it is added).
inline std::string settings_json(const changes_t& changes = {}) {
  changes_t fields = full_record();
  for (const auto& change : changes) {
    bool found = false;
    for (auto& field : fields)
      if (field.first == change.first) {
        field.second = change.second;
        found = true;
      }
    if (!found) fields.push_back(change);
  }
  std::string text = "{";
  for (const auto& field : fields) {
    if (field.second == absent) continue;
    if (text.size() > 1) text += ",\n ";
    text += "\"" + field.first + "\": " + field.second;
  }
  return text + "}\n";
}

}  // namespace rozad_test
