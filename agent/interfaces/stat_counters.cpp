/*
 * Works on an ordered map filled with keys 0 to 44, so merging, the zero test and the text output
 * also cover keys added later.
 */
#include "agent/interfaces/stat_counters.h"

stat_counters_t::stat_counters_t() {
  for (std::uint32_t key = 0; key <= 44; ++key) m_counters[key] = 0;
}

void stat_counters_t::merge(const stat_counters_t& other) {
  // A key missing here is created at 0 first, then receives the other's value.
  for (const auto& kv : other.m_counters) m_counters[kv.first] += kv.second;  // unsigned: wraps
}

bool stat_counters_t::all_zero() const {
  for (const auto& kv : m_counters)
    if (kv.second != 0) return false;
  return true;
}

std::string stat_counters_t::text() const {
  std::string out;
  for (const auto& kv : m_counters)
    if (kv.second != 0) out += std::to_string(kv.first) + ":" + std::to_string(kv.second) + " ";
  return out;
}

std::uint32_t stat_counters_t::scanned() const {
  const auto it = m_counters.find(0);
  return it == m_counters.end() ? 0 : it->second;
}
