// Map from a shell wildcard to a target text, as the metaconfig gives it for
// one component configuration file: which section names are read whole as
// one raw text, and under which key.
#pragma once

#include <map>
#include <string>

// Keys are shell wildcards ("*" any run, "?" any one character, everything
// else literal), ordered byte for byte. A name belongs to the first pattern
// in that order that matches it as a whole, letter case ignored: a pattern
// that sorts earlier shadows every later one it covers ("*" shadows all).
class regex_map_t : public std::map<std::string, std::string> {
 public:
  // Replaces the target of a byte-equal pattern.
  void set(const std::string& pattern, const std::string& target);
  // On a match copies the target into target; otherwise leaves it unchanged.
  bool lookup(const std::string& name, std::string& target) const;
  bool matches(const std::string& name) const;
  // Byte-equal comparison against every target.
  bool contains_value(const std::string& target) const;
  // "pattern ---> target" for every entry in key order, joined by "; ".
  std::string to_text() const;
};
