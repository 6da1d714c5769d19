// One verification of the virus bases against each other, their age and the
// engine: which base files are there, and the VIRUSBASES and BASESTATUS
// texts that tell the KS server about them.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kern/amtypes.h"
#include "kern/timestamp.h"
#include "kern/vdb.h"

struct base_order_t {
  bool operator()(const virus_base_info_t& a, const virus_base_info_t& b) const {
    return virus_base_info_less(a, b);
  }
};
// Newest first; two bases equal under the order are duplicates.
typedef std::set<virus_base_info_t, base_order_t> base_set_t;

struct bases_scan_t {
  base_set_t valid;
  // Bases equal to one already in valid, in the order found.
  std::vector<virus_base_info_t> duplicates;
  d_uint32_t records = 0;  // of the valid bases
};

// Reads the header of every file matched by the masks (absolute wildcard
// paths), each file once, in ascending path order: of equal bases the one
// whose path sorts first is valid. A mask or a file that fails is logged and
// skipped, and so is a base whose timestamp is no calendar date (the age
// checks could not place it in time).
void scan_bases(const std::vector<std::string>& masks, bases_scan_t& out);

// Status codes of BASESTATUS entries.
enum base_status_code_t : d_uint32_t {
  bs_all_good = 0x01010101,
  bs_no_bases = 0x71010103,
  bs_no_engine_version = 0x71010202,
  bs_newer_than_engine = 0x11010302,
  bs_older_than_engine = 0x51010303,
  bs_duplicate = 0x11010306,
  bs_of_no_kind = 0x51010b02,
  bs_further_without_records = 0x71010d02
};

// Appends one entry: the code in signed decimal, a blank and the quoted text,
// with a blank in front unless it is the first.
void append_base_status(std::string& status, d_uint32_t code, const std::string& text);

struct bases_report_t {
  bool engine_found = false;  // nothing is to be sent when false
  d_uint32_t engine_version = 0;
  d_uint32_t records = 0;
  std::string virus_bases;
  std::string base_status;
};

// The whole verification for one set of settings; now is read once, for the
// age checks. Never throws: an engine that cannot be looked at is logged at
// ERROR and reported like an unreadable one.
bases_report_t check_bases(const std::vector<std::string>& masks, const std::string& engine_path,
                           const std::function<timestamp_t()>& now);
