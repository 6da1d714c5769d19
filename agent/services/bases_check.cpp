/*
 * Judges the installed virus base files and writes two texts: a list of the valid bases and a row
 * of coded status entries. check_bases first settles whether the engine exists and has a readable
 * version, then scan_bases fills one ordered set of valid bases and a list of duplicates.
 * take_kind moves the bases of each kind out of that shared set, so whatever remains belongs to no
 * kind. The checks append to the same status string, which makes their call order the order of the
 * entries.
 */
#include "agent/services/bases_check.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "agent/core/utils.h"
#include "agent/services/engine_version.h"
#include "kern/logger.h"
#include "kern/quoting.h"

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case and independently of the locale. Both names must end
// together, so a mere prefix does not match.
bool same_name(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return i == a.size() && !b[i];
}

struct timestamp_fields_t {
  int year, month, day, hour, minute;
};

// Peels off two decimal digits at a time from the right: 202403151230 gives minute 30, hour 12,
// day 15, month 3, year 2024. No range check is made here; is_calendar_date does that.
timestamp_fields_t split_timestamp(d_uint64_t t) {
  timestamp_fields_t f;
  f.minute = int(t % 100);
  f.hour = int(t / 100 % 100);
  f.day = int(t / 10000 % 100);
  f.month = int(t / 1000000 % 100);
  // Years above 9999 are capped at 10000 before the cast, because a 64-bit number can hold a year
  // too large for int. The capped value still fails the year check.
  f.year = int(t / 100000000 > 9999 ? 10000 : t / 100000000);
  return f;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A YYYYMMDDHHMM number that names a real minute of the calendar.
bool is_calendar_date(d_uint64_t t) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const timestamp_fields_t f = split_timestamp(t);
  if (f.year < 1 || f.year > 9999 || f.month < 1 || f.month > 12 || f.day < 1) return false;
  // Needs the month check above to have passed, as the month indexes the table. 29 February is
  // accepted for 2024 and refused for 2023.
  if (f.day > days[f.month - 1] + (f.month == 2 && is_leap(f.year) ? 1 : 0)) return false;
  return f.hour < 24 && f.minute < 60;
}

// Only for timestamps that passed is_calendar_date during the scan.
timestamp_t instant_of(d_uint64_t t) {
  const timestamp_fields_t f = split_timestamp(t);
  return timestamp_t(0, f.minute, f.hour, f.day, f.month, f.year);
}

// Strict comparison: a base stamped 10 March 12:00 with a limit of 7 days is not yet too old at
// 12:00 on 17 March, only after it.
bool older_than(const virus_base_info_t& base, long days, timestamp_t now) {
  return instant_of(base.timestamp) + timegap_t(days, timegap_t::day) < now;
}

// Status entries use the form made with false, whereas the list in check_bases uses the one made
// with true.
std::string text_form(const virus_base_info_t& base) {
  std::string out;
  virus_base_info_to_string(base, out, false);
  return out;
}

std::string hex8(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// One kind of bases: its types, its main and daily files, the age limit of
// the daily base and its status codes.
struct kind_t {
  // Pointer to the member test that decides whether a base belongs to this kind; take_kind calls
  // it on each base.
  bool (virus_base_info_t::*is_kind)() const;
  const char* main_name;
  const char* daily_name;
  long daily_days;
  // The initializers in kinds are matched to these codes by position alone, so a change of order
  // here must be repeated in every row there.
  d_uint32_t missing_main, main_version_0, main_without_records, missing_daily, daily_version_0,
      daily_older_than_main, daily_too_old, further_newer_than_daily, further_older_than_main,
      newest_further_too_old;
};

const kind_t kinds[] = {
    {&virus_base_info_t::is_type_base, "vxlebase.vdb", "vxltoday.vdb", 1, 0x71010201, 0x71010301,
     0x71010401, 0x11010501, 0x51010601, 0x71010701, 0x31010801, 0x31010901, 0x51010a01,
     0x31010c01},
    {&virus_base_info_t::is_type_nasty, "vxlnasty.vdb", "vxntoday.vdb", 7, 0x01010f01, 0x51011301,
     0x51011401, 0x01011501, 0x51011601, 0x51011701, 0x31011801, 0x31011901, 0x51011a01,
     0x31011c01},
    {&virus_base_info_t::is_type_risky, "vxlrisky.vdb", "vxrtoday.vdb", 7, 0x01010f02, 0x51012301,
     0x51012401, 0x01012501, 0x51012601, 0x51012701, 0x31012801, 0x31012901, 0x51012a01,
     0x31012c01},
};

// The bases of one kind, taken out of the valid set.
struct kind_bases_t {
  virus_base_info_t main, daily;  // timestamp 0: none
  base_set_t further;
};

// Empties valid of this kind as it goes. A base is copied before it is erased, and erase returns
// the next position, so the loop advances on both paths. A base taken by one kind is no longer
// there for the kinds that follow.
kind_bases_t take_kind(const kind_t& kind, base_set_t& valid) {
  kind_bases_t k;
  for (auto it = valid.begin(); it != valid.end();) {
    if (!((*it).*kind.is_kind)()) {
      ++it;
      continue;
    }
    // Of several bases with the main (or daily) name the last, the oldest,
    // stays in the record.
    if (same_name(it->name, kind.main_name))
      k.main = *it;
    else if (same_name(it->name, kind.daily_name))
      k.daily = *it;
    else
      k.further.insert(*it);
    it = valid.erase(it);
  }
  return k;
}

// Further bases numbered 00 and 01 (the two digits after the six-letter
// stem) are the old ones that the main base has absorbed: being older than
// it is expected of them.
bool is_absorbed_part(const std::string& name) {
  // The length test keeps substr from throwing on names shorter than the stem. "abcdef01.vdb"
  // leaves "01.vdb" and matches; a name of six characters or fewer leaves an empty tail and does
  // not.
  const std::string tail = name.size() > 6 ? name.substr(6) : std::string();
  return same_name(tail, "00.vdb") || same_name(tail, "01.vdb");
}

// Goes from main to daily to further bases. A main base that is missing, has version 0 or has no
// records yields one entry and ends the check, since the others are measured against it.
void check_kind(const kind_t& kind, const kind_bases_t& k, timestamp_t now, std::string& status) {
  const virus_base_info_t& main = k.main;
  if (main.timestamp == 0) {
    append_base_status(status, kind.missing_main, "");
    return;
  }
  if (main.version == 0) {
    append_base_status(status, kind.main_version_0, "0.0");
    return;
  }
  if (main.records == 0) {
    append_base_status(status, kind.main_without_records, "");
    return;
  }

  const virus_base_info_t& daily = k.daily;
  if (daily.timestamp == 0) {
    append_base_status(status, kind.missing_daily, "");
  } else if (daily.version == 0) {
    // A daily base with a version but no records matches none of these branches: it adds no entry
    // and is not compared with anything.
    append_base_status(status, kind.daily_version_0, "0.0");
  } else if (daily.records != 0) {
    // These checks are independent, so one daily base can earn several entries.
    if (main.timestamp > daily.timestamp) append_base_status(status, kind.daily_older_than_main, "");
    if (older_than(daily, kind.daily_days, now)) append_base_status(status, kind.daily_too_old, "");
    for (const auto& f : k.further)
      if (f.timestamp > daily.timestamp)
        append_base_status(status, kind.further_newer_than_daily, text_form(f));
  }

  if (k.further.empty()) return;
  // Separate loops keep the entries of one code together, newest base first within each.
  for (const auto& f : k.further)
    if (f.records == 0) append_base_status(status, bs_further_without_records, text_form(f));
  for (const auto& f : k.further)
    if (f.timestamp < main.timestamp && f.records != 0 && !is_absorbed_part(f.name))
      append_base_status(status, kind.further_older_than_main, text_form(f));
  // The set is ordered newest first and is not empty here, so begin() is the newest further base.
  // If even that one is past 7 days, a single entry covers them all.
  if (older_than(*k.further.begin(), 7, now))
    append_base_status(status, kind.newest_further_too_old, text_form(*k.further.begin()));
}

// Equal versions add nothing; otherwise exactly one entry is made.
void compare_with_engine(const virus_base_info_t& base, d_uint32_t engine, std::string& status) {
  if (base.version > engine)
    append_base_status(status, bs_newer_than_engine, text_form(base));
  else if (base.version < engine)
    append_base_status(status, bs_older_than_engine, text_form(base));
}

// Bases without records are passed over, except the main base, which is compared whenever it
// exists. The further bases are walked backwards, so their entries come oldest first.
void check_engine(const kind_bases_t& k, d_uint32_t engine, std::string& status) {
  if (k.main.timestamp != 0) compare_with_engine(k.main, engine, status);
  if (k.daily.timestamp != 0 && k.daily.records != 0) compare_with_engine(k.daily, engine, status);
  for (auto it = k.further.rbegin(); it != k.further.rend(); ++it)
    if (it->records != 0) compare_with_engine(*it, engine, status);
}

}  // namespace

void scan_bases(const std::vector<std::string>& masks, bases_scan_t& out) {
  // A set, so a file matched by two masks is read once and does not show up as a duplicate of
  // itself.
  std::set<std::string> paths;
  for (const auto& mask : masks) {
    KERN_LOG(LL_DEBUG2, "[Bases mgr] Looking for bases at %s", mask.c_str());
    try {
      glob_paths(mask, paths);
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Bases mgr] Failed to read bases at %s: %s", mask.c_str(), e.what());
    }
  }
  for (const auto& path : paths) {
    try {
      virus_base_info_t info;
      if (!virus_base_info(path.c_str(), info)) {
        KERN_LOG(LL_WARNING, "Invalid virus base \"%s\" because of wrong format", path.c_str());
        continue;
      }
      // Thrown to the handler at the end of this loop body, which logs the file and moves on to
      // the next. This has to happen before the insert, because instant_of relies on checked
      // timestamps.
      if (!is_calendar_date(info.timestamp))
        throw std::runtime_error("timestamp " + std::to_string(info.timestamp) +
                                 " is not a calendar date");
      const std::string stamp = std::to_string(info.timestamp);
      const std::string type = hex8(info.type);
      // The insert doubles as the duplicate test: it fails when an equal base is already in the
      // set. Only bases that got in add to the record total.
      if (out.valid.insert(info).second) {
        out.records += info.records;
        KERN_LOG(LL_DEBUG3, "Found virus base \"%s\" %d.%d @ %s (type %s/%d, records %u)",
                 path.c_str(), info.version / 100, info.version % 100, stamp.c_str(), type.c_str(),
                 int(info.subtype), unsigned(info.records));
      } else {
        out.duplicates.push_back(info);
        KERN_LOG(LL_TRACE,
                 "Invalid viruse base \"%s\" because of duplicate, %d.%d @ %s (type %s/%d, records %u)",
                 path.c_str(), info.version / 100, info.version % 100, stamp.c_str(), type.c_str(),
                 int(info.subtype), unsigned(info.records));
      }
    } catch (const std::exception& e) {
      KERN_LOG(LL_ERROR, "[Bases mgr] Error reading virus base file %s: %s", path.c_str(), e.what());
    }
  }
}

void append_base_status(std::string& status, d_uint32_t code, const std::string& text) {
  if (!status.empty()) status += ' ';
  // Written as signed decimal, so bs_all_good, 0x01010101, appears as 16843009.
  status += std::to_string(static_cast<std::int32_t>(code));
  status += ' ';
  quote_string(reinterpret_cast<const unsigned char*>(text.data()), text.size(), status);
}

bases_report_t check_bases(const std::vector<std::string>& masks, const std::string& engine_path,
                           const std::function<timestamp_t()>& now) {
  bases_report_t r;
  bool exists;
  try {
    exists = engine_file_exists(engine_path);
  } catch (const std::exception& e) {
    // Reported like an engine that cannot be read: the server learns that
    // the engine's version is unknown, and the agent's start goes on.
    KERN_LOG(LL_ERROR, "[Bases mgr] Failed to check engine version: %s", e.what());
    // Set although the check failed, because a report with false is not sent and the status entry
    // would be lost.
    r.engine_found = true;
    append_base_status(r.base_status, bs_no_engine_version, "");
    return r;
  }
  if (!exists) {
    KERN_LOG(LL_DEBUG2, "[Bases mgr] Engine not found, assuming that there are no bases");
    return r;
  }
  r.engine_found = true;
  const d_uint32_t engine = read_engine_version(engine_path);
  // Version 0 stands for an unreadable one. Returning here leaves the base list empty and both
  // numbers at 0.
  if (engine == 0) {
    append_base_status(r.base_status, bs_no_engine_version, "");
    return r;
  }
  KERN_LOG(LL_DEBUG2, "[Bases mgr] Engine version: %u", unsigned(engine));

  bases_scan_t scan;
  scan_bases(masks, scan);
  // The checks still run after this entry, so an empty scan also yields the missing main code of
  // each kind.
  if (scan.valid.empty() && scan.duplicates.empty()) append_base_status(r.base_status, bs_no_bases, "");

  r.virus_bases.reserve(64 * (scan.valid.size() + scan.duplicates.size()));
  // Has to come before the loop over the kinds, which takes bases out of scan.valid.
  for (const auto& base : scan.valid) {
    if (!r.virus_bases.empty()) r.virus_bases += ' ';
    virus_base_info_to_string(base, r.virus_bases, true);
  }

  // Read once, so that all kinds are judged against the same moment.
  const timestamp_t current = now();
  kind_bases_t by_kind[3];
  for (int i = 0; i < 3; ++i) {
    by_kind[i] = take_kind(kinds[i], scan.valid);
    check_kind(kinds[i], by_kind[i], current, r.base_status);
  }
  // By now the set holds only bases that no kind claimed. Running this loop earlier would report
  // every valid base as being of no kind.
  for (const auto& base : scan.valid) append_base_status(r.base_status, bs_of_no_kind, text_form(base));
  for (const auto& base : scan.duplicates) append_base_status(r.base_status, bs_duplicate, text_form(base));
  for (int i = 0; i < 3; ++i) check_engine(by_kind[i], engine, r.base_status);
  // Must stay the last check: good is reported only if nothing above added an entry.
  if (r.base_status.empty()) append_base_status(r.base_status, bs_all_good, "");

  r.engine_version = engine;
  r.records = scan.records;
  return r;
}
