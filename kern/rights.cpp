/*
 * Holds a set of right ids with their values, reads it from blank-separated text and writes it as
 * text or as fixed-width bytes. load hands over to load_pairs, which reads a count and then the
 * pairs through scu::get_number and stores them with insert. The token readers share one position,
 * pos, which each call moves past the token it took. Both output forms list the ids in ascending
 * order, because the map is sorted, so equal sets give equal output.
 */
#include "kern/rights.h"

#include <cstdio>

#include "kern/conv.h"
#include "kern/exceptions.h"
#include "kern/logger.h"
#include "kern/lstr.h"
#include "kern/quoting.h"

// Used for log lines only: an id that is not listed here is still loaded and stored.
const std::map<unsigned int, const char*> rights::values::statics::names = {
    {1, "run_scanner"},
    {2, "run_skitter_nt"},
    {3, "run_skitter_9x"},
    {4, "change_scanner_par"},
    {5, "change_skitter_nt_par"},
    {6, "change_skitter_9x_par"},
    {7, "run_skitter_mail"},
    {8, "change_skitter_mail_par"},
    {9, "stop_skitter_nt"},
    {10, "stop_skitter_mail"},
    {11, "create_local_schedule"},
    {12, "change_local_policy"},
    {13, "change_agent_settings"},
    {14, "stop_ui"},
    {15, "mobility"},
    {16, "run_skitter_srv"},
    {17, "change_skitter_srv_par"},
    {18, "stop_skitter_srv"},
    {19, "start_skitter_gate"},
    {20, "stop_skitter_gate"},
    {21, "change_skitter_gate_par"},
    {22, "start_vxprotection"},
    {23, "stop_vxprotection"},
    {24, "change_vxprotection_par"},
    {25, "disable_network"},
    {26, "run_antispam"},
    {27, "pause_vxprotection"},
    {28, "start_outlook"},
    {29, "stop_outlook"},
    {30, "change_outlook_par"},
    {31, "change_lotus_par"},
    {32, "run_nwscan"},
    {33, "change_nwscan_par"},
    {34, "run_nwotf"},
    {35, "change_nwotf_par"},
    {36, "stop_nwotf"},
    {37, "run_macos_scan"},
    {38, "change_macos_scan_par"},
    {39, "stop_macos_scan"},
    {40, "run_macos_mon"},
    {41, "change_macos_mon_par"},
    {42, "stop_macos_mon"},
    {43, "change_exchange_par"},
    {44, "change_sysprotection"},
    {45, "stop_wince"},
    {46, "change_wince_par"},
    {47, "run_linux_scan"},
    {48, "change_linux_scan_par"},
    {49, "stop_linux_scan"},
    {50, "run_linux_skitter"},
    {51, "change_linux_skitter_par"},
    {52, "stop_linux_skitter"},
    {53, "uninstall"},
    {54, "linux_standalone_mode"},
    {55, "macos_standalone_mode"},
    {56, "run_macos_srv_scan"},
    {57, "change_macos_srv_scan_par"},
    {58, "stop_macos_srv_scan"},
    {59, "run_macos_srv_mon"},
    {60, "change_macos_srv_mon_par"},
    {61, "stop_macos_srv_mon"},
    {62, "macos_srv_standalone_mode"},
    {63, "linux_postd_local_wmi"},
    {64, "linux_icapd_local_wmi"},
    {65, "linux_samba_local_wmi"},
    {66, "freebsd_postd_local_wmi"},
    {67, "freebsd_icapd_local_wmi"},
    {68, "freebsd_samba_local_wmi"},
    {69, "solaris_postd_local_wmi"},
    {70, "solaris_icapd_local_wmi"},
    {71, "solaris_samba_local_wmi"},
    {72, "android_change_scanner_par"},
    {73, "android_change_skitter_par"},
    {74, "android_stop_skitter"},
    {75, "android_change_antispam_par"},
    {76, "android_change_antitheft_par"},
    {77, "android_change_appfilter_par"},
    {78, "android_change_general_par"},
    {79, "wince_mobility"},
    {80, "android_mobility"},
    {81, "change_msisa_par"},
    {82, "android_change_cloud_par"},
    {83, "run_exchange"},
    {84, "change_agent_repository_par"},
};

namespace {
}  // namespace

// Looks the id up first, since emplace would leave an existing entry untouched.
void rights_t::insert(d_uint64_t id, d_uint64_t value) {
  KERN_POINT();
  auto it = find(id);
  if (it == end()) {
    emplace(id, value);
    return;
  }
  KERN_LOG(LL_WARNING, "Something is wrong with DB because of duplicate right {%s -> %s}",
           std::to_string(id).c_str(), std::to_string(value).c_str());
  it->second = value;
}

std::string rights_t::find_name(unsigned int id) {
  KERN_POINT();
  auto it = rights::values::statics::names.find(id);
  if (it != rights::values::statics::names.end()) return it->second;
  // An unknown id stays recognisable in the log: 85 gives "#85".
  return "#" + std::to_string(id);
}

void rights_t::load(const std::string& text) {
  KERN_POINT();
  // Only bad escapes are converted here; a parse_exception_shell_t from load_pairs passes through
  // unchanged.
  try {
    load_pairs(text);
  } catch (quoted_format_exception_shell_t& e) {
    // Callers handle malformed rights text as one family; a bad %-escape in
    // a token is malformed text like any other, its own error kept nested.
    KERN_RETHROW(e, parse_exception_shell_t, "%s", e.what());
  }
}

void rights_t::load_pairs(const std::string& text) {
  size_t pos = 0;
  // In "2 10 1 53 0" the count is 2, then right 10 gets 1 and right 53 gets 0, and pos ends at 11,
  // the length of the text.
  d_uint64_t count = scu::get_number(text, pos);
  KERN_LOG(LL_DEBUG2, "Serialized rights number is %u", unsigned(count));
  // A count larger than the pairs present ends in the end-of-text error of get_string: "2 10 1"
  // stores right 10 and then raises. A repeated id uses up a pair without enlarging the set.
  for (d_uint64_t i = 0; i < count; ++i) {
    d_uint64_t id = scu::get_number(text, pos);
    d_uint64_t value = scu::get_number(text, pos);
    insert(id, value);
    // Tested first so that the format string and the name are not built for each pair when this
    // level is off.
    if (root_log_enabled(LL_DEBUG2)) {
      // The name column is as wide as the longest right name.
      const std::string line_fmt = format("  right %%-%us -> %%s", 28u);
      // The first formatting step has turned the template into "  right %-28s -> %s". The narrowed
      // id serves the name lookup alone; the stored id is not affected.
      KERN_LOG(LL_DEBUG2, line_fmt.c_str(), find_name(static_cast<unsigned int>(id)).c_str(),
               value ? "ON" : "OFF");
    }
  }
  // Text beyond the announced pairs is an error. One blank after the last value passes, because
  // get_string steps over it; a second one does not.
  if (pos != text.size()) KERN_THROW(parse_exception_shell_t, "not at EOS after all");
}

void rights_t::store(std::string& out) const {
  KERN_POINT();
  // Plain decimal digits need no %-quoting, so the numbers are written directly and load can read
  // them back.
  out += std::to_string(static_cast<unsigned long>(size()));
  for (const auto& kv : *this) {
    out += ' ';
    out += std::to_string(kv.first);
    out += ' ';
    out += std::to_string(kv.second);
  }
}

namespace {
// Writes the lowest byte first by shifting, so the result does not depend on the machine's byte
// order: 0x0102 in 4 bytes gives 02 01 00 00.
void put_le(std::string& out, d_uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace

void rights_t::binary(std::string& out) const {
  KERN_POINT();
  // The count takes 4 bytes and each entry 16, so a set of one right appends 20 bytes.
  put_le(out, static_cast<d_uint32_t>(size()), 4);
  for (const auto& kv : *this) {
    put_le(out, kv.first, 8);
    put_le(out, kv.second, 8);
  }
}

namespace scu {

// With "ab cd" and pos 0 the first call gives "ab" and pos 3, the second "cd" and pos 5.
void get_string(const std::string& text, size_t& pos, std::string& out) {
  KERN_POINT();
  if (pos >= text.size()) KERN_THROW(parse_exception_shell_t, "EOS before string detected");
  const size_t start = pos;
  while (pos < text.size() && text[pos] != ' ') ++pos;
  const size_t end = pos;
  // Done before the checks below, so pos has already passed the token when one of them raises.
  if (pos < text.size()) ++pos;  // the blank that ends the token
  // Two blanks in a row end up here. An empty value has to be written as %Z, which is a token of
  // two characters.
  if (end == start) KERN_THROW(parse_exception_shell_t, "empty quotted string");
  // The slice points into text, so out must be a different string.
  dequote_string(lstr_t(end - start, text.data() + start), out);
}

d_uint64_t get_number(const std::string& text, size_t& pos) {
  KERN_POINT();
  // Read outside the try block, so a bad escape leaves with its own exception type and only a
  // failed conversion is reworded here. Digits may be quoted too: "%31" is read as 1.
  std::string token;
  get_string(text, pos, token);
  try {
    return string_to_uint64(lstr_t(token));
  } catch (d_exception_t_shell_t& e) {
    KERN_RETHROW(e, parse_exception_shell_t, "cannot convert \"%s\" to number", token.c_str());
  }
}

// Adds no separator; the caller puts the blank between tokens. An empty value becomes %Z, which
// get_string accepts.
void put_string(std::string& out, const std::string& value) {
  quote_string(reinterpret_cast<const unsigned char*>(value.data()), value.size(), out);
}

void put_number(std::string& out, unsigned long value) { out += std::to_string(value); }

}  // namespace scu
