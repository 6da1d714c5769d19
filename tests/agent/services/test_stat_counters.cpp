/*
 * Checks the counter set's text form, which lists just the non-zero counters as "key:value " in
 * ascending key order, and its merge, which adds per key, creates keys the target lacks and wraps
 * at 32 bits.
 */
#include <gtest/gtest.h>

#include "agent/interfaces/stat_counters.h"

namespace stat_counters_test {

TEST(StatCounters, NewTextAndScanned) {
  stat_counters_t c;
  EXPECT_EQ("", c.text());
  EXPECT_TRUE(c.all_zero());
  EXPECT_EQ(45u, c.counters().size());
  c[0] = 12;
  c[5] = 3;
  EXPECT_EQ("0:12 5:3 ", c.text());
  EXPECT_FALSE(c.all_zero());
  EXPECT_EQ(12u, c.scanned());
  stat_counters_t d;
  d[44] = 1;
  EXPECT_EQ("44:1 ", d.text());
}

TEST(StatCounters, MergeAddsKeysAndWraps) {
  stat_counters_t into, from;
  into[3] = 0xFFFFFFFFu;
  from[3] = 1;
  from[50] = 7;
  from[0] = 2;
  into.merge(from);
  EXPECT_EQ(0u, into[3]);
  EXPECT_EQ(7u, into[50]);
  EXPECT_EQ("0:2 50:7 ", into.text());
}

}  // namespace stat_counters_test
