/*
 * Builds time-based identifiers from the clock, a sequence number and a node value, and determines
 * the processor count. create_uuid locks the guard, then reads the clock and advances the shared
 * g_state through make_uuid_text; the two make_uuid_text functions take no lock themselves.
 */
#include "kern/uuid.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/random.h"
#include "kern/sync.h"

namespace {

uuid_state_t g_state;  // zero-initialised

fast_mutex_t& uuid_guard() {
  static fast_mutex_t* guard = new fast_mutex_t;
  return *guard;
}

// Digits only, as the strict decimal parser reads them; false for anything
// else (the empty text included).
bool parse_digits(const char* text, long& value) {
  if (!*text) return false;
  d_uint32_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<d_uint32_t>(*p - '0');
  }
  value = static_cast<long>(v);
  return true;
}

}  // namespace

d_uint64_t uuid_time_now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<d_uint64_t>(tv.tv_sec) * 10000000ull + static_cast<d_uint64_t>(tv.tv_usec) * 10ull +
         0x01B21DD213814000ull;
}

void make_uuid_text(uuid_state_t& st, d_uint64_t t, char* out) {
  memset(out, 0, 37);
  if (st.node[0] == 0) {
    isaac_rng_t& rng = sysrnd();
    st.clock_seq = rng.next() & 0xFFFF;
    for (int i = 0; i < 6; ++i) st.node[i] = static_cast<unsigned char>(rng.next());
    pid_t pid = getpid();
    st.node[0] = static_cast<unsigned char>(pid);
    st.node[1] = static_cast<unsigned char>(pid >> 8);
    // Bit 7 keeps node[0] non-zero even when the low byte of the pid is 0, as for pid 4608
    // (0x1200); otherwise each call would seed the state again.
    st.node[0] |= 0x80;
  }
  if (t == st.last_time) {
    st.adjustment = static_cast<std::int32_t>(static_cast<d_uint32_t>(st.adjustment) + 1u);
  } else if (st.last_time + static_cast<d_uint64_t>(static_cast<std::int64_t>(st.adjustment)) > t) {
    // The clock went back, or earlier adjustments ran ahead of it: with last_time 100, adjustment
    // 5 and t 103 the adjustment becomes 3, so the stamp is 106, one past the previous 105.
    st.adjustment = static_cast<std::int32_t>(static_cast<d_uint32_t>(st.adjustment) +
                                              static_cast<d_uint32_t>(st.last_time) + 1u -
                                              static_cast<d_uint32_t>(t));
    st.last_time = t;
  } else {
    st.adjustment = 0;
    st.last_time = t;
  }
  d_uint64_t stamp = t + static_cast<d_uint64_t>(static_cast<std::int64_t>(st.adjustment));
  unsigned char b[16];
  // The stamp is stored lowest byte first; its top four bits give way to the version number 1 in
  // b[7], and b[8] carries the variant bits 10 above the sequence.
  for (int i = 0; i < 7; ++i) b[i] = static_cast<unsigned char>(stamp >> (8 * i));
  b[7] = static_cast<unsigned char>(0x10 | ((stamp >> 56) & 0x0F));
  b[8] = static_cast<unsigned char>(0x80 | ((st.clock_seq >> 8) & 0x3F));
  b[9] = static_cast<unsigned char>(st.clock_seq);
  ++st.clock_seq;
  memcpy(b + 10, st.node, 6);
  snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
           b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void make_uuid_text(char* out) { make_uuid_text(g_state, uuid_time_now(), out); }

std::string create_uuid() {
  char text[37];
  {
    xlocker_t<fast_mutex_t> guard(uuid_guard());
    make_uuid_text(text);
  }
  return text;
}

long cpu_count_from(long configured) {
  // sysconf returns -1 when it has no answer; then "8" in the variable gives 8, while "8x" or an
  // unset variable gives 1.
  int n = static_cast<int>(configured);
  if (n > 0) return n;
  const char* env = getenv("VXLCS_CPUs");
  if (!env) return 1;
  long value;
  return parse_digits(env, value) ? value : 1;
}

long get_cpu_count() { return cpu_count_from(sysconf(_SC_NPROCESSORS_CONF)); }
