// GOST R 34.11-94 digests.
//
// Expected values: the RFC 5831 examples (section 7.3, test parameter set)
// and the widely published digests of the same and other texts on the
// test and CryptoPro sets; every one was recomputed by testbed/gost_ref.py
// (an independent Python implementation), and the CryptoPro ones also by
// Debian's OpenSSL GOST engine (openssl dgst -engine gost -md_gost94).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kern/gost_hash.h"
#include "tests/support/support.h"

namespace gost_hash_test {

using vx_test::to_hex;

std::string digest_hex(const gost_tables_t& t, const std::string& m) {
  gost_hash_t h(t);
  h.update(reinterpret_cast<const unsigned char*>(m.data()), m.size());
  unsigned char out[32];
  h.digest_bytes(out);
  return to_hex(out, 32);
}

const std::string rfc_32 = "This is message, length=32 bytes";
const std::string rfc_50 = "Suppose the original message has length = 50 bytes";


struct hash_case {
  const char* name;
  std::string text;
  const char* test_set;
  const char* cryptopro_set;
};

TEST(GostHash, PublishedDigestsOnTestAndCryptoProSets) {
  const hash_case cases[] = {
      {"empty", "", "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d",
       "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      {"a", "a", "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd",
       "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"},
      {"abc", "abc", "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d",
       "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {"message digest", "message digest",
       "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d",
       "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
      {"rfc5831 32 bytes", rfc_32,
       "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa",
       "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"},
      {"rfc5831 50 bytes", rfc_50,
       "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208",
       "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"},
      {"fox", "The quick brown fox jumps over the lazy dog",
       "77b7fa410c9ac58a25f49bca7d0468c9296529315eaca76bd1a10f376d1f4294",
       "9004294a361a508c586fe53d1f1b02746765e71b765472786e4770d565830a76"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_hex(gost_tables_r3411_test, c.text), c.test_set) << c.name;
    EXPECT_EQ(digest_hex(gost_tables_r3411_cryptopro, c.text), c.cryptopro_set) << c.name;
    EXPECT_EQ(digest_hex(gost_tables_production, c.text), c.cryptopro_set) << c.name;
  }
}

// digest_bytes is the state little-endian: word 0 first, each word least
// significant byte first. RFC 5831 prints the digest as one big-endian
// number (most significant byte first), which is the reverse.
TEST(GostHash, ByteOrderOfDigestBytesAgainstRfc5831Notation) {
  gost_hash_t h(gost_tables_r3411_test);
  h.update(reinterpret_cast<const unsigned char*>(rfc_32.data()), rfc_32.size());
  unsigned int w[8];
  h.digest(w);
  std::string rfc_form;
  char buf[9];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%08x", w[i]);
    rfc_form += buf;
  }
  EXPECT_EQ(rfc_form, "faff37a615a816691cff3ef8b68ca247e09525f39f8119832eb81975d366c4b1");

  gost_hash_t h2(gost_tables_r3411_test);
  h2.update(reinterpret_cast<const unsigned char*>(rfc_32.data()), rfc_32.size());
  unsigned char b[32];
  h2.digest_bytes(b);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(b[4 * i + k], (w[i] >> (8 * k)) & 0xff);
}

// The checksum's carry rule: a carry into a word holding 0xffffffff is lost.
// 128 'U' (0x55 bytes) hits it in the fourth block, so the digest departs
// from the published one (53a3a3ed... on the test set, 1c4ac761... on the
// CryptoPro set, both full 256-bit addition); the expected values are the
// reference script's with the agent's rule.
TEST(GostHash, ChecksumCarryRuleIsKeptWhereItDepartsFromFullAddition) {
  const std::string u128(128, 'U');
  EXPECT_EQ(digest_hex(gost_tables_r3411_test, u128),
            "d59382947f565596544790ef53471620d8305b8722e6c6d6e71c128efe6bd82a");
  EXPECT_EQ(digest_hex(gost_tables_production, u128),
            "db59c8eab243ab34da5da6abba9cb0ff2225202f9408d60c0b5dea786da8f76d");

  // Crafted: block 1 leaves checksum word 1 at 0xffffffff, block 2 adds 5
  // to it with a carry from word 0: the word ends equal to 5, word 2 stays 0.
  unsigned char m[64] = {};
  const unsigned int b1[2] = {1, 0xffffffff}, b2[2] = {0xffffffff, 5};
  std::memcpy(m, b1, 8);
  std::memcpy(m + 32, b2, 8);
  gost_hash_t h;
  h.process_block(m, 256);
  h.process_block(m + 32, 256);
  EXPECT_EQ(h.sum[0], 0u);
  EXPECT_EQ(h.sum[1], 5u);
  EXPECT_EQ(h.sum[2], 0u);
  gost_hash_t whole;
  whole.update(m, 64);
  unsigned char out[32];
  whole.digest_bytes(out);
  EXPECT_EQ(to_hex(out, 32), "5ab57c54b015f35ac97dc6c78b465304b97ebe9481e8f4a8cbb0a4fcf860abb5");
}

TEST(GostHash, LengthAndBlockingEdgeCases) {
  // Exactly 32 bytes: one block of 256 bits, in one update or in pieces.
  gost_hash_t h, pieces;
  h.update(reinterpret_cast<const unsigned char*>(rfc_32.data()), 32);
  pieces.update(reinterpret_cast<const unsigned char*>(rfc_32.data()), 20);
  pieces.update(reinterpret_cast<const unsigned char*>(rfc_32.data()) + 20, 12);
  h.final();
  pieces.final();
  EXPECT_EQ(h.len[0], 256u);
  EXPECT_EQ(0, std::memcmp(h.h, pieces.h, 32));

  // A remainder of exactly 32 bytes waits for the next call or for final.
  const std::string t64 = rfc_32 + rfc_32;
  gost_hash_t h64;
  h64.update(reinterpret_cast<const unsigned char*>(t64.data()), 64);
  EXPECT_EQ(h64.partial_len, 32u);
  EXPECT_EQ(h64.len[0], 256u);
  h64.update(nullptr, 0);
  EXPECT_EQ(h64.partial_len, 0u);
  EXPECT_EQ(h64.len[0], 512u);

  // 33 bytes: one full block, then 1 byte with 8 bits: L = 264.
  gost_hash_t h33;
  std::string t33 = rfc_32 + "!";
  h33.update(reinterpret_cast<const unsigned char*>(t33.data()), 33);
  EXPECT_EQ(h33.partial_len, 1u);
  EXPECT_EQ(h33.len[0], 256u);
  h33.final();
  EXPECT_EQ(h33.len[0], 264u);
  EXPECT_EQ(h33.len[1], 0u);

  // Empty text: no data block, L = 0 and sum = 0.
  gost_hash_t e;
  e.final();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(e.len[i], 0u);
    EXPECT_EQ(e.sum[i], 0u);
  }
}

TEST(GostHash, AnySplitIntoUpdatesGivesTheSameDigest) {
  std::mt19937 g(99);
  std::vector<unsigned char> data(300);
  for (auto& b : data) b = static_cast<unsigned char>(g());
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 96u, 300u}) {
    gost_hash_t one;
    one.update(data.data(), n);
    unsigned int ref[8];
    one.digest(ref);
    for (int trial = 0; trial < 30; ++trial) {
      gost_hash_t h;
      size_t i = 0;
      while (i < n) {
        size_t step = g() % 40;  // includes zero-length updates
        if (step > n - i) step = n - i;
        h.update(data.data() + i, step);
        i += step;
      }
      h.update(data.data(), 0);
      unsigned int d[8];
      h.digest(d);
      ASSERT_EQ(0, std::memcmp(d, ref, 32)) << n << " trial " << trial;
    }
  }
}

TEST(GostHash, StepTablesEqualTheRoundFunction) {
  const gost_tables_t& t = gost_tables_r3411_test;
  for (unsigned x : {0u, 0x01020304u, 0xfedcba98u, 0xffffffffu}) {
    unsigned n = 0;
    for (int r = 0; r < 8; ++r) n |= unsigned(t.k[r][(x >> (4 * r)) & 15]) << (4 * r);
    EXPECT_EQ(t.sbox_1[x & 255] ^ t.sbox_2[(x >> 8) & 255] ^ t.sbox_3[(x >> 16) & 255] ^
                  t.sbox_4[x >> 24],
              (n << 11) | (n >> 21));
  }
}

// The independent Python reference recomputes the published digests, the
// agent-rule digests above and the curve constants and signature example of
// the signature tests; it fails when any of them does not hold.
TEST(GostHash, IndependentReferenceAgrees) {
  std::string out, err;
  EXPECT_EQ(vx_test::run_program({"/usr/bin/python3", VEXIL_TEST_SOURCE_DIR "/../testbed/gost_ref.py"}, out, err), 0)
      << err;
}

}  // namespace gost_hash_test
