// Numbered statistics counters as a component reports them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class stat_counters_t {
 public:
  // Keys 0 to 44, all 0; other keys are added when an operation names them.
  stat_counters_t();

  // Adds every counter of `other`; sums wrap around at 2^32.
  void merge(const stat_counters_t& other);
  bool all_zero() const;
  // "key:value " for every counter that is not 0, in ascending key order.
  std::string text() const;
  // Key 0: the number of scanned objects.
  std::uint32_t scanned() const;

  std::uint32_t& operator[](std::uint32_t key) { return m_counters[key]; }
  const std::map<std::uint32_t, std::uint32_t>& counters() const { return m_counters; }

 private:
  std::map<std::uint32_t, std::uint32_t> m_counters;
};
