/*
 * Checks time-based UUID texts and the choice of a CPU count. make_uuid_text is given a state and
 * a stamp, so its output is predictable; create_uuid is checked only for its form and its process
 * id bytes. The state carries the last stamp and clock sequence from call to call.
 */
#include "kern/uuid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "tests/support/support.h"

namespace uuid_test {

d_uint64_t field_stamp(const std::string& text) {
  // bytes 0..7 are the stamp, least significant first, with the version
  // nibble in byte 7.
  unsigned b[8];
  sscanf(text.c_str(), "%2x%2x%2x%2x-%2x%2x-%2x%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
  d_uint64_t v = 0;
  // Builds the value from byte 7 down: "e5d4c3b2-a1f0-e311" gives 0x01E3F0A1B2C3D4E5, the version
  // nibble 1 of 0x11 being masked off.
  for (int i = 7; i >= 0; --i) v = (v << 8) | (i == 7 ? (b[i] & 0x0F) : b[i]);
  return v;
}

unsigned field_clock_seq(const std::string& text) {
  unsigned hi, lo;
  // The fourth group starts at character 19. Its top two bits are the variant, so "9234" yields
  // 0x1234.
  sscanf(text.c_str() + 19, "%2x%2x", &hi, &lo);
  return ((hi & 0x3F) << 8) | lo;
}

using vx_test::env_guard_t;


TEST(Uuid, LayoutOfAKnownStamp) {
  uuid_state_t st = {};
  st.node[0] = 0xB9;  // initialised: no random node
  st.node[1] = 0x30;
  st.node[2] = 0x01;
  st.node[3] = 0x02;
  st.node[4] = 0x03;
  st.node[5] = 0x04;
  st.clock_seq = 0x1234;
  char out[40];
  // The filler makes sure that the terminator at index 36 was written by the call.
  memset(out, 'x', sizeof(out));
  make_uuid_text(st, 0x01E3F0A1B2C3D4E5ull, out);
  EXPECT_STREQ(out, "e5d4c3b2-a1f0-e311-9234-b93001020304");
  EXPECT_EQ(out[36], '\0');
  // The sequence is raised after use: the text holds 0x1234 and the state already 0x1235.
  EXPECT_EQ(st.clock_seq, 0x1235u);
}

TEST(Uuid, SameTimeAndClockGoingBackStillAdvance) {
  uuid_state_t st = {};
  char a[37], b[37], c[37], d[37];
  const d_uint64_t t = 0x01E3F0A1B2C3D4E5ull;
  make_uuid_text(st, t, a);
  make_uuid_text(st, t, b);  // same microsecond
  EXPECT_EQ(field_stamp(b), field_stamp(a) + 1);
  EXPECT_EQ(field_clock_seq(b), (field_clock_seq(a) + 1) & 0x3FFF);
  make_uuid_text(st, t - 10000000ull, c);  // clock set back one second
  // The stamp continues from the last one issued, not from the earlier clock, so it cannot repeat.
  EXPECT_EQ(field_stamp(c), field_stamp(b) + 1);
  make_uuid_text(st, t + 50000000ull, d);  // clock well ahead again: plain time
  EXPECT_EQ(field_stamp(d), t + 50000000ull);
}

TEST(Uuid, TextForm) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  pid_t pid = getpid();
  for (int i = 0; i < 50; ++i) {
    std::string text = create_uuid();
    ASSERT_TRUE(std::regex_match(text, form)) << text;
    // The stamp is stored low byte first, which puts the version nibble in byte 7, at character
    // 16.
    EXPECT_EQ(text[16], '1') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    unsigned node0 = std::stoul(text.substr(24, 2), nullptr, 16);
    unsigned node1 = std::stoul(text.substr(26, 2), nullptr, 16);
    // The first node byte is the low byte of the process id with its top bit set; the next byte
    // holds bits 8 to 15.
    EXPECT_EQ(node0, (static_cast<unsigned>(pid) & 0xFF) | 0x80) << text;
    EXPECT_EQ(node1, (static_cast<unsigned>(pid) >> 8) & 0xFF) << text;
  }
  EXPECT_NE(create_uuid(), create_uuid());
}

TEST(Uuid, CpuCount) {
  env_guard_t keep("VXLCS_CPUs");
  setenv("VXLCS_CPUs", "8", 1);
  // A positive argument wins over the variable; zero or less falls back to it.
  EXPECT_EQ(cpu_count_from(4), 4);
  EXPECT_EQ(cpu_count_from(-1), 8);
  struct {
    const char* value;
    // Only plain digits count, read as decimal: "012" is 12 and "0" stays 0, while "8x", "+8" and
    // an empty value give 1.
    long expect;
  } cases[] = {{"8x", 1}, {"", 1}, {"0", 0}, {"+8", 1}, {"012", 12}};
  for (auto& c : cases) {
    setenv("VXLCS_CPUs", c.value, 1);
    EXPECT_EQ(cpu_count_from(0), c.expect) << "'" << c.value << "'";
  }
  unsetenv("VXLCS_CPUs");
  EXPECT_EQ(cpu_count_from(-1), 1);
  EXPECT_EQ(get_cpu_count(), sysconf(_SC_NPROCESSORS_CONF));
}

}  // namespace uuid_test
