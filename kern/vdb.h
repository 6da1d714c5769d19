// Virus-base (".vdb") file headers: the record of one base, header parsing,
// the order of a set of bases and the text form sent to the server.
#pragma once

#include <string>

#include "kern/amtypes.h"
#include "kern/lstr.h"

struct virus_base_info_t {
  std::string name;  // file name without directory
  std::string md5;   // of the whole file, 32 lower-case hex digits
  unsigned short version = 0;
  d_uint64_t timestamp = 0;  // YYYYMMDDHHMM
  d_uint32_t records = 0;
  unsigned char subtype = 0;
  unsigned short type = 0;  // 0xffff: not stated (old headers)
  unsigned short extra = 0;
  d_uint32_t date = 0;
  unsigned char seconds = 0;
  bool type_flag = false;

  bool is_type_base() const { return type == 0 || type == 2; }
  bool is_type_nasty() const { return type == 3 || type == 5; }
  bool is_type_risky() const { return type == 4 || type == 6; }
};

// Reads and parses a base file; false (after a DEBUG line) when it cannot be
// read or is not a base.
bool virus_base_info(const char* path, virus_base_info_t& info);
// Parses a base already in memory; path gives the name and the log text.
bool virus_base_info_c(lstr_t data, const char* path, virus_base_info_t& info);
// Newest first; then the larger type; then "vxlebase.vdb" before any other.
bool virus_base_info_less(const virus_base_info_t& a, const virus_base_info_t& b);
// Appends "name version timestamp records[ md5]".
void virus_base_info_to_string(const virus_base_info_t& info, std::string& out, bool with_md5);
const char* virus_base_type_name(unsigned short type);
