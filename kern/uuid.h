// Time-based unique identifiers as text, and the processor count.
#pragma once

#include <string>

#include "kern/amtypes.h"

// State of the identifier generator (zero at program start).
struct uuid_state_t {
  unsigned char node[6];  // node[0] == 0: not initialised yet
  d_uint32_t clock_seq;   // low 14 bits reach the text
  d_uint64_t last_time;
  std::int32_t adjustment;
};

// 100-nanosecond intervals since 1582-10-15 00:00:00 UTC, from the wall clock.
d_uint64_t uuid_time_now();

// Writes a new identifier (36 characters and a NUL; out holds at least 37
// bytes) for the time t, advancing state. Not serialised: see create_uuid.
void make_uuid_text(uuid_state_t& state, d_uint64_t t, char* out);
// The same with the process-wide state and the current time.
void make_uuid_text(char* out);

// A new identifier; calls are serialised by the process's uuid guard.
std::string create_uuid();

// Number of configured processors; where the system gives no answer, the
// environment variable "VXLCS_CPUs" (digits only) or 1.
long get_cpu_count();
// The rule of get_cpu_count for a given answer of the system.
long cpu_count_from(long configured);
