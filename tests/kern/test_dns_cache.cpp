// DNS cache: lifetimes of found and failed outcomes, collection by expiry
// time on a hand-stepped clock, the first entry of a key winning, the
// statistics and info lines, and the process-wide holder.
#include "kern/dns_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace dns_cache_test {

using root_guard_t = vx_test::root_logger_guard_t;
using written_lines_logger_t = vx_test::capture_logger_t;

// Shared time source: the caches under test read it through test_clock, so entries age just when a
// test assigns or advances this variable.
timestamp_t clock_now = timestamp_t::from_ticks(0);
timestamp_t test_clock() { return clock_now; }

const timegap_t minute(1, timegap_t::minute);

dns::sh_result_t ok_result() { return dns::sh_result_t(new dns::result_t); }
dns::sh_result_t failed_result(bool timeout) {
  // A fresh result_t counts as success; setting the timeout flag or a text is what turns it into a
  // failure here.
  dns::sh_result_t r(new dns::result_t);
  if (timeout)
    r->timeout = true;
  else
    r->text = "Domain name not found";
  return r;
}
dns::sh_ip4_list_t list_of(const char* address) {
  dns::sh_ip4_list_t l(new dns::ip4_list_t);
  in_addr a;
  ::inet_pton(AF_INET, address, &a);
  l->push_back(a);
  return l;
}

class dns_cache_test_t : public ::testing::Test {
 protected:
  // The clock outlives a single test and some tests move it, so each one has to start from the
  // same time again.
  void SetUp() override { clock_now = timestamp_t(0, 1700000000); }
  // stat fills hits, misses and item count, in that order, through its reference parameters; just
  // the last is of use here.
  d_uint64_t items(dns::name_ip4_cache_t& c) {
    d_uint64_t h = 0, m = 0, n = 0;
    c.stat(h, m, n);
    return n;
  }
};

TEST_F(dns_cache_test_t, LifetimesOfFoundAndFailedOutcomes) {
  // The first two numbers are lifetimes in minutes: 10 for a found outcome, 1 for a failed one.
  dns::name_ip4_cache_t c(10, 1, "name -> ip4", test_clock);
  const timestamp_t t0 = clock_now;
  c.put("found.test", list_of("192.0.2.1"), ok_result());
  c.put("failed.test", dns::sh_ip4_list_t(new dns::ip4_list_t), failed_result(false));
  // A timeout gets the same one-minute lifetime as a plain failure. The two entries therefore
  // share one expiry time, and an index that kept a single entry per time would lose one of them.
  c.put("slow.test", dns::sh_ip4_list_t(new dns::ip4_list_t), failed_result(true));
  EXPECT_EQ(c.get("found.test")->expires, t0 + timegap_t(10, timegap_t::minute));
  EXPECT_EQ(c.get("failed.test")->expires, t0 + minute);

  // Equal expiry times are all indexed; an expiry equal to now is due.
  c.gc(t0 + minute - timegap_t::from_ticks(1));
  // One tick before t0 + 1 minute nothing is due, so all three stay. At exactly t0 + 1 minute both
  // failures go and the 10-minute entry remains.
  EXPECT_EQ(items(c), 3u);
  c.gc(t0 + minute);
  EXPECT_EQ(items(c), 1u);
  EXPECT_FALSE(c.get("failed.test"));
  EXPECT_FALSE(c.get("slow.test"));
  // An expired entry is served until a gc removes it.
  EXPECT_TRUE(c.get("found.test"));
  c.gc(t0 + timegap_t(10, timegap_t::minute));
  EXPECT_EQ(items(c), 0u);
}

TEST_F(dns_cache_test_t, ZeroLifetimesStoreNothing) {
  dns::name_ip4_cache_t c(0, 0, "name -> ip4", test_clock);
  c.put("found.test", list_of("192.0.2.1"), ok_result());
  c.put("failed.test", list_of("192.0.2.1"), failed_result(false));
  // With a lifetime of 0 both puts are dropped, so the two reads count as two misses and no hit.
  EXPECT_FALSE(c.get("found.test"));
  EXPECT_FALSE(c.get("found.test"));
  d_uint64_t h = 0, m = 0, n = 0;
  c.stat(h, m, n);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(m, 2u);
  EXPECT_EQ(n, 0u);
}

TEST_F(dns_cache_test_t, FirstEntryOfAKeyStays) {
  dns::name_ip4_cache_t c(10, 10, "name -> ip4", test_clock);
  dns::sh_ip4_list_t first = list_of("192.0.2.1");
  c.put("a.test", first, ok_result());
  const timestamp_t t0 = clock_now;
  // Moving the clock makes a replaced or refreshed entry visible: its expiry would be t0 + 11
  // minutes instead of t0 + 10.
  clock_now += minute;
  c.put("a.test", list_of("192.0.2.2"), failed_result(false));
  dns::name_ip4_cache_t::sh_entry_t e = c.get("a.test");
  ASSERT_TRUE(e);
  // Comparing pointers shows that the entry holds the very list of the first put, not an equal
  // copy.
  EXPECT_EQ(e->value.get(), first.get());
  EXPECT_FALSE(e->result->failed());
  EXPECT_EQ(e->expires, t0 + timegap_t(10, timegap_t::minute));
  c.clear();
  EXPECT_EQ(items(c), 0u);
}

TEST_F(dns_cache_test_t, AddressKeysOrderBytesAndScopes) {
  dns::ip6_name_cache_t c(10, 10, "ip6 -> name", test_clock);
  dns::ip6pp_t k2, k3;
  ::inet_pton(AF_INET6, "fe80::1", &k2.addr);
  k3.addr = k2.addr;
  k2.scope = 2;
  k3.scope = 3;
  // The keys differ in scope alone, and the larger one goes in first. If the comparison ignored
  // the scope, the second put would meet an existing key and "two" would be lost.
  c.put(k3, kern_n::sh_ptr_t<std::string>(new std::string("three")), ok_result());
  c.put(k2, kern_n::sh_ptr_t<std::string>(new std::string("two")), ok_result());
  EXPECT_EQ(*c.get(k2)->value, "two");
  EXPECT_EQ(*c.get(k3)->value, "three");
  EXPECT_TRUE(dns::cmp6()(k2, k3));
  EXPECT_FALSE(dns::cmp6()(k3, k2));

  in_addr low, high;
  ::inet_pton(AF_INET, "10.255.0.0", &low);
  ::inet_pton(AF_INET, "11.0.0.0", &high);
  EXPECT_TRUE(dns::cmp4()(low, high));
  EXPECT_FALSE(dns::cmp4()(high, low));
}

TEST_F(dns_cache_test_t, ProcessHolderStatAndInfo) {
  written_lines_logger_t log{LL_INFO};
  log.set_level(LL_INFO);
  root_guard_t g(&log);

  dns::cache::stop();
  EXPECT_FALSE(dns::cache::started());
  // Nonzero start values prove that stat writes zeros even when there is no cache.
  d_uint64_t h = 9, m = 9, n = 9;
  dns::cache::stat(h, m, n);
  EXPECT_EQ(h + m + n, 0u);
  dns::cache::info();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("[DNS] Cache was not enabled"), std::string::npos);
  log.clear();

  dns::cache::start(10, 1, test_clock);
  EXPECT_TRUE(dns::cache::started());
  // This second reference keeps the cache alive past the stop further down.
  dns::sh_cache_t held = dns::sh_cache.get();
  held->name_ip4.put("a.test", list_of("192.0.2.1"), ok_result());
  held->name_ip4.get("a.test");
  // The zero address was not put, so this read is the one miss in the "ip4 -> name" line.
  held->ip4_name.get(in_addr());
  dns::cache::info();
  std::vector<std::string> expected = {
      "[DNS] Now there is 1 item (1 hits, 0 missed) in cache \"name -> ip4\"",
      "[DNS] Now there are 0 items (0 hits, 0 missed) in cache \"name -> ip6\"",
      "[DNS] Now there are 0 items (0 hits, 1 missed) in cache \"ip4 -> name\"",
      "[DNS] Now there are 0 items (0 hits, 0 missed) in cache \"ip6 -> name\""};
  ASSERT_EQ(log.lines().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(log.lines()[i].find(expected[i]), std::string::npos) << log.lines()[i];

  // gc runs on the cache's clock.
  clock_now += timegap_t(10, timegap_t::minute);
  dns::cache::gc();
  dns::cache::stat(h, m, n);
  // The entry was stored with 10 minutes and the clock moved by exactly 10, which already makes it
  // due.
  EXPECT_EQ(n, 0u);

  // A replaced cache stays valid for whoever still holds it.
  dns::cache::stop();
  EXPECT_FALSE(dns::cache::started());
  // The holder has let go of its reference, which leaves this one as the sole owner.
  EXPECT_EQ(held.use_count(), 1u);
  held->name_ip4.put("b.test", list_of("192.0.2.2"), ok_result());
  EXPECT_TRUE(held->name_ip4.get("b.test"));
}

}  // namespace dns_cache_test
