// The rights set sent by the management server, its text and binary forms,
// and the token reader of blank-separated %-quoted texts.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "kern/amtypes.h"

namespace rights {
namespace values {
struct statics {
  // Right id -> name, for log lines; ids 1..84.
  static const std::map<unsigned int, const char*> names;
};
}  // namespace values
}  // namespace rights

// Right id -> value; 0 withholds the right, anything else grants it. How it
// goes into an archive: kern/rights_serialization.h.
class rights_t : public std::map<unsigned long, unsigned long> {
 public:
  rights_t() {}

  // A present id takes the new value (with a warning). Hides the map's own
  // insert, which would keep the old value.
  void insert(d_uint64_t id, d_uint64_t value);
  static std::string find_name(unsigned int id);

  // Adds the pairs of the text form "count id value ..."; raises
  // parse_exception_shell_t on malformed text, bad %-escapes included
  // (pairs read so far stay).
  void load(const std::string& text);
  // Appends the text form ("0" for an empty set).
  void store(std::string& out) const;
  // Appends count (u32 LE) then id and value (u64 LE each) per entry.
  void binary(std::string& out) const;

 private:
  void load_pairs(const std::string& text);
};

// Tokens separated by single blanks, each %-quoted.
namespace scu {
void get_string(const std::string& text, size_t& pos, std::string& out);
d_uint64_t get_number(const std::string& text, size_t& pos);
void put_string(std::string& out, const std::string& value);
void put_number(std::string& out, unsigned long value);
}  // namespace scu
