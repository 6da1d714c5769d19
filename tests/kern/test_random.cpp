#include "kern/random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/sync.h"
#include "tests/support/support.h"

namespace random_test {

// Result words of the first `rounds` ISAAC rounds for the zero seed, each
// round in index order, from the independent Python implementation.
std::vector<d_uint32_t> reference_rounds(int rounds) {
  std::string text, err;
  vx_test::run_program({"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/kern/isaac_ref.py", std::to_string(rounds)}, text,
                       err);
  std::vector<d_uint32_t> out;
  std::istringstream in(text);
  for (unsigned int w; in >> std::hex >> w;) out.push_back(w);
  return out;
}


TEST(Random, ZeroSeedGivesThePublishedSequence) {
  std::vector<d_uint32_t> ref = reference_rounds(3);
  ASSERT_EQ(ref.size(), 768u);
  // The published vector (rounds 2 and 3) begins with these words.
  EXPECT_EQ(ref[256], 0xf650e4c8u);
  EXPECT_EQ(ref[257], 0xe448e96du);
  EXPECT_EQ(ref[258], 0x98db2fb4u);
  EXPECT_EQ(ref[259], 0xf5fad54fu);

  d_uint32_t zero[256] = {0};
  isaac_rng_t rng(nullptr, zero);
  // Every block is handed out from its last word down to its first: the
  // first value is results[255] of the seeded block, the 256th results[0],
  // the 257th the last word of a new round.
  for (int round = 0; round < 3; ++round)
    for (int i = 255; i >= 0; --i) ASSERT_EQ(rng.next(), ref[round * 256 + i]) << "round " << round << " word " << i;
}

TEST(Random, KernelSeededGeneratorsDiffer) {
  mutex_t guard;
  isaac_rng_t a(&guard), b(nullptr);
  std::set<d_uint32_t> seen;
  for (int i = 0; i < 600; ++i) {
    seen.insert(a.next());
    seen.insert(b.next());
  }
  // 1200 draws of 32 bits: collisions are practically impossible.
  EXPECT_GT(seen.size(), 1190u);
}

TEST(Random, ProcessGeneratorIsSharedSafely) {
  std::vector<std::thread> threads;
  std::vector<std::vector<d_uint32_t>> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) got[t].push_back(sysrnd().next());
    });
  for (auto& th : threads) th.join();
  std::set<d_uint32_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_GT(all.size(), 3990u);
}

}  // namespace random_test
